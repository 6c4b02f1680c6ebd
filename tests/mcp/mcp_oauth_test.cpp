/*
 * Tests the OAuth sign-in for a remote MCP server, from the encoding helpers up to complete round
 * trips. Encoding, metadata rules and callback parsing are checked on literal input; the sign-in
 * tests talk to a protected server that their fixture holds. There, starting a login yields an
 * authorization URL and a loopback redirect address, a consent or a raw socket request then
 * reaches that address, and the test waits for the phase to settle. The outcome is compared in the
 * status reply, the credential store and config.toml. Steps within a sign-in test build on each
 * other, since server settings and stored tokens carry over.
 */
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_inject.hpp"
#include "mcp/mcp_oauth.hpp"
#include "mcp_home_fixture.hpp"
#include "support/mcp_protected_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace pelmor::mcp {
namespace {

    namespace fs = std::filesystem;
    using json = nlohmann::json;
    using test_home::McpHome;
    using test_server::ProtectedMcpServer;

    TEST(McpOauthEncoding, FormAndPkce)
    {
        // Colons and slashes are escaped too, because the redirect address travels as a single
        // query value.
        EXPECT_EQ(percent_encode_component("http://127.0.0.1:5555/callback"), "http%3A%2F%2F127.0.0.1%3A5555%2Fcallback");
        // Encoding works on UTF-8 bytes, so "é" becomes two escapes, while `~` stays as it is.
        EXPECT_EQ(percent_encode_component("a b~é"), "a%20b~%C3%A9");
        // A blank becomes `%20` in form bodies as well, not `+`. Escaping `&` and `=` inside names
        // and values keeps them from splitting the pairs.
        EXPECT_EQ(form_urlencode_pairs({ { "k", "v w" }, { "x&", "=" } }), "k=v%20w&x%26=%3D");
        // The sample pair of the PKCE standard: the challenge is the SHA-256 of the verifier's
        // text in unpadded base64url.
        EXPECT_EQ(pkce_challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
        auto pair = make_pkce_pair();
        auto state = make_oauth_state();
        // 32 bytes are 256 bits, which at six bits a character take 43 characters without padding.
        EXPECT_EQ(pair.verifier.size(), 43u);
        EXPECT_EQ(pair.challenge, pkce_challenge_of(pair.verifier));
        // By the same count, 16 bytes or 128 bits take 22 characters.
        EXPECT_EQ(state.size(), 22u);
        EXPECT_NE(state, make_oauth_state());
        // These three characters belong to ordinary base64 and would need escaping in a URL, so
        // their absence shows the URL variant without padding.
        EXPECT_EQ((pair.verifier + pair.challenge + state).find_first_of("+/="), std::string::npos);
    }

    TEST(McpOauthDiscoveryRules, MetadataLocationsAndAllowedEndpoints)
    {
        using Locations = std::vector<std::string>;
        // The resource's path goes behind the well-known part, and the query is dropped.
        EXPECT_EQ(protected_resource_locations("https://h.example/mcp?q=1").front(), "https://h.example/.well-known/oauth-protected-resource/mcp");
        // The trailing slash is dropped, and the location without a path comes second as the
        // fallback. The order counts, as it is the order of the returned list.
        EXPECT_EQ(protected_resource_locations("https://h.example/mcp/"),
            (Locations { "https://h.example/.well-known/oauth-protected-resource/mcp", "https://h.example/.well-known/oauth-protected-resource" }));
        // 443 is the default port for https and disappears from the origin; the 8443 in the next
        // case is kept.
        EXPECT_EQ(protected_resource_locations("https://h.example:443/a/b"),
            (Locations { "https://h.example/.well-known/oauth-protected-resource/a/b", "https://h.example/.well-known/oauth-protected-resource" }));
        EXPECT_EQ(protected_resource_locations("http://127.0.0.1:8443").front(), "http://127.0.0.1:8443/.well-known/oauth-protected-resource");
        EXPECT_TRUE(protected_resource_locations("not a url").empty());
        EXPECT_TRUE(oauth_url_allowed("https://auth.example/token"));
        // Plain http is accepted for the loopback address but refused for the named host below,
        // where a token would cross the network unencrypted.
        EXPECT_TRUE(oauth_url_allowed("http://127.0.0.1:9/token"));
        EXPECT_FALSE(oauth_url_allowed("http://auth.example/token"));
        EXPECT_FALSE(oauth_url_allowed("javascript:alert(1)"));
        EXPECT_FALSE(oauth_url_allowed("file:///etc/passwd"));

        // A list with a non-string element and a null list both fail the read, while a null
        // `resource` two lines down is accepted like an absent one.
        EXPECT_FALSE(read_protected_resource_meta(json::parse(R"({"authorization_servers":[1]})")));
        EXPECT_FALSE(read_protected_resource_meta(json::parse(R"({"authorization_servers":null})")));
        EXPECT_TRUE(read_protected_resource_meta(json::parse(R"({"resource":null})")));
        EXPECT_EQ(read_auth_server_meta(json::parse(R"({"authorization_endpoint":"a"})")).error().message,
            "missing field `token_endpoint`");
        // `registration_endpoint` may be left out, as the previous error names only the token
        // endpoint, but a value of the wrong type fails the whole document.
        EXPECT_FALSE(read_auth_server_meta(json::parse(R"({"authorization_endpoint":"a","token_endpoint":"t","registration_endpoint":3})")));
        EXPECT_FALSE(read_client_reg(json::parse(R"({"client_id":5})")));
        // A null secret reads as no secret, and the registration itself is still valid.
        EXPECT_FALSE(read_client_reg(json::parse(R"({"client_id":"c","client_secret":null})"))->client_secret);
    }

    TEST(McpOauthCallback, QueryAndRequestParsing)
    {
        struct Case {
            char const* target;
            std::optional<std::string> code, state, error;
        };
        // `%2B` decodes to a plus and a bare `+` to a blank, so `a%2Bb+c` gives "a+b c". Of
        // repeated keys the last wins, and only the first `=` splits a pair, hence "2=x". A
        // description is joined to the error only when it follows it; one that comes first is
        // lost.
        Case const cases[] = {
            { "/callback?code=a%2Bb+c&state=s", "a+b c", "s", std::nullopt },
            { "/callback?code=1&code=2=x", "2=x", std::nullopt, std::nullopt },
            { "/callback?error_description=first&error=second", std::nullopt, std::nullopt, "second" },
            { "/callback?error=access_denied&error_description=User+denied", std::nullopt, std::nullopt, "access_denied: User denied" },
            { "/callback?code=c?state=s", "c", std::nullopt, std::nullopt },
            { "/callback?code=%zz1%4", "%zz1%4", std::nullopt, std::nullopt },
            { "/callback", std::nullopt, std::nullopt, std::nullopt },
        };
        // In the later cases a second `?` cuts off the rest, so no state is found after it, and
        // broken percent escapes stay as literal text instead of failing the parse.
        for (auto const& c : cases) {
            auto params = parse_callback_query(c.target);
            EXPECT_EQ(params.code, c.code) << c.target;
            EXPECT_EQ(params.state, c.state) << c.target;
            EXPECT_EQ(params.error, c.error) << c.target;
        }
        struct RequestCase {
            char const* head;
            // True if the request is taken as the sign-in redirect; false means it must not touch
            // the waiting sign-in.
            bool serve;
        };
        // A request is served only as a GET for `/callback` with exactly one Host header that
        // names the loopback address and the listener's port. The header's name may be in any case
        // and needs no blank after the colon. Two Host headers are refused even when they agree.
        RequestCase const requests[] = {
            { "GET /callback?code=x HTTP/1.1\r\nHost: 127.0.0.1:5555\r\n\r\n", true },
            { "GET /callback?code=x HTTP/1.1\r\nhost:127.0.0.1:5555\r\n\r\n", true },
            { "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:5555\r\n\r\n", false },
            { "POST /callback?code=x HTTP/1.1\r\nHost: 127.0.0.1:5555\r\n\r\n", false },
            { "GET /callback?code=x HTTP/1.1\r\nHost: evil.example:5555\r\n\r\n", false },
            { "GET /callback?code=x HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nHost: 127.0.0.1:5555\r\n\r\n", false },
            { "GET /callback?code=x HTTP/1.1\r\n\r\n", false },
            { "garbage", false },
        };
        for (auto const& r : requests)
            EXPECT_EQ(parse_callback_request(r.head, 5555).serve, r.serve) << r.head;
    }

    // One raw request to the listener; the answer's status line.
    std::string send_raw(std::string const& redirect_uri, std::string const& request)
    {
        auto origin = parse_url_origin(redirect_uri);
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        boost::system::error_code error;
        socket.connect({ boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(origin->port)) }, error);
        // The prefix lets a caller tell a closed listener from an answer; the restart test waits
        // for it.
        if (error)
            return "connect: " + error.message();
        boost::asio::write(socket, boost::asio::buffer(request), error);
        std::string answer;
        // Reads until the other side closes, so the call normally ends with an end-of-file error,
        // which is why the error is not checked.
        boost::asio::read(socket, boost::asio::dynamic_buffer(answer), error);
        return answer.substr(0, answer.find("\r\n"));
    }

    // A home whose config names the protected server; the sign-in itself is left to each test.
    // `home` is declared first, so the redirected environment is in place before the server is
    // constructed and lasts until after it is destroyed.
    struct SignedInHome {
        McpHome home;
        ProtectedMcpServer server;

        SignedInHome()
        {
            // The comment, the `tui` table, the `X-Team` header and the `local` server are there
            // to be left alone: the tests check that storing a token does not disturb them.
            pelmor::test::write_file(home.home_config(), "# kept\n[tui]\ntheme = \"dark\"\n\n[mcp_servers.prot]\nurl = \""
                    + server.mcp_url() + "\"\n\n[mcp_servers.prot.headers]\nX-Team = \"a\"\n\n[mcp_servers.local]\ncommand = \"srv\"\n");
        }

        std::string wait_phase() { return ProtectedMcpServer::wait_for_sign_in("prot"); }
    };

    TEST(McpOauthSignIn, ConsentStoresTheTokenAndTheRefreshKeepsTheFileWhole)
    {
        SignedInHome fixture;
        ASSERT_TRUE(fixture.server.running());
        // Set before the login so that the token issued there already has the short life.
        fixture.server.control({ { "accessSeconds", 200 } });
        // The blanks around the name must be trimmed, as the reply and the later status lookups
        // use the bare name.
        auto started = begin_mcp_oauth_login(" prot ");
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ(started->server, "prot");
        EXPECT_NE(started->auth_url.find("code_challenge_method=S256"), std::string::npos);
        // The `resource` parameter ties the requested token to this MCP server, and as a full URL
        // it has to be escaped.
        EXPECT_NE(started->auth_url.find("resource=" + percent_encode_component(fixture.server.mcp_url())), std::string::npos);
        EXPECT_EQ(mcp_oauth_status_reply("prot")["phase"], "pending");

        // Requests that are not the redirect get a 404 and the wait goes on.
        EXPECT_EQ(send_raw(started->redirect_uri, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
        // Here the path is right and only the Host header is foreign, so the Host check alone must
        // refuse it.
        EXPECT_EQ(send_raw(started->redirect_uri, "GET /callback?code=x HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
            "HTTP/1.1 404 Not Found");
        // The 9 KiB query pushes the request head over the listener's size limit, which is
        // answered with a status of its own.
        EXPECT_EQ(send_raw(started->redirect_uri, "GET /callback?" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large");
        // Three refused requests later the sign-in must still be open, or a stray browser request
        // could end it.
        EXPECT_EQ(mcp_oauth_status_reply("prot")["phase"], "pending");

        auto page = ProtectedMcpServer::consent(started->auth_url);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_NE(page->body.find("authorization complete"), std::string::npos) << page->body;
        // The page and the recorded phase are separate results, so the phase is waited for before
        // the stored token is read.
        ASSERT_EQ(fixture.wait_phase(), "success");
        EXPECT_EQ(mcp_oauth_status_reply("prot")["message"], "OAuth complete — access + refresh token stored for long-lived sessions");

        auto stored = load_mcp_credentials("prot");
        ASSERT_TRUE(stored);
        auto config = pelmor::test::read_file(fixture.home.home_config());
        EXPECT_TRUE(config.starts_with("# kept\n[tui]\ntheme = \"dark\"\n")) << config;
        EXPECT_NE(config.find("[mcp_servers.local]\ncommand = \"srv\""), std::string::npos);
        // The token is kept twice, in the credential store and as a header in the config, and the
        // two must agree.
        EXPECT_NE(config.find("Authorization = \"Bearer " + stored->access_token + "\""), std::string::npos);
        EXPECT_NE(config.find("X-Team = \"a\""), std::string::npos);

        // The next session refreshes the token (200 s left is inside the five-minute margin)
        // and gets the server with the new one.
        auto before = stored->access_token;
        auto servers = inject_session_mcp_servers(std::nullopt);
        auto after = load_mcp_credentials("prot");
        EXPECT_NE(after->access_token, before);
        // Building one session's list must cost exactly one refresh.
        EXPECT_EQ(fixture.server.control()["refreshGrants"], 1);
        // The list also holds `local`, so the entry is looked up by name and not by position.
        auto prot = std::ranges::find_if(servers, [](json const& s) { return s["name"] == "prot"; });
        ASSERT_NE(prot, servers.end());
        EXPECT_EQ((*prot)["headers"].back()["value"], "Bearer " + after->access_token);
        // Longer than the five-minute margin. The forced refresh fetches a token with this
        // lifetime, so the unforced call after it finds about 3600 seconds left and reports
        // StillValid.
        fixture.server.control({ { "accessSeconds", 3600 } });
        EXPECT_EQ(refresh_mcp_oauth_token("prot", true), RefreshOutcome::Refreshed);
        EXPECT_EQ(refresh_mcp_oauth_token("prot", false), RefreshOutcome::StillValid);
        config = pelmor::test::read_file(fixture.home.home_config());
        EXPECT_TRUE(config.starts_with("# kept\n[tui]\ntheme = \"dark\"\n")) << config;
        EXPECT_NE(config.find("Bearer " + load_mcp_credentials("prot")->access_token), std::string::npos);

        // The token endpoint failing: nothing is stored, the user has to sign in again.
        fixture.server.control({ { "tokenFault", "not-json" } });
        auto kept = load_mcp_credentials("prot")->access_token;
        EXPECT_EQ(refresh_mcp_oauth_token("prot", true), RefreshOutcome::NeedsReauth);
        EXPECT_EQ(load_mcp_credentials("prot")->access_token, kept);
    }

    TEST(McpOauthSignIn, FailuresEndInAnErrorAndStoreNothing)
    {
        SignedInHome fixture;
        ASSERT_TRUE(fixture.server.running());
        // Checked at the very end: none of the attempts in this test may create the file.
        auto credentials = fixture.home.agent_home() / mcp_credentials_file_name;

        // A forged redirect with another state.
        auto started = begin_mcp_oauth_login("prot");
        ASSERT_TRUE(started) << started.error().message;
        // Host has to carry the listener's own port; otherwise the request would get a 404 and
        // never reach the state check.
        auto host = "Host: 127.0.0.1:" + parse_url_origin(started->redirect_uri)->port + "\r\n\r\n";
        // The answer is 200 although the sign-in fails, because the request is a well-formed
        // redirect. The failure shows in the status.
        EXPECT_EQ(send_raw(started->redirect_uri, "GET /callback?code=c&state=forged HTTP/1.1\r\n" + host), "HTTP/1.1 200 OK");
        EXPECT_EQ(fixture.wait_phase(), "error");
        EXPECT_EQ(mcp_oauth_status_reply("prot")["error"], "OAuth state mismatch (possible CSRF)");

        // Denied consent.
        fixture.server.control({ { "deny", true } });
        started = begin_mcp_oauth_login("prot");
        ASSERT_TRUE(started);
        auto page = ProtectedMcpServer::consent(started->auth_url);
        ASSERT_TRUE(page);
        EXPECT_NE(page->body.find("Authorization failed"), std::string::npos);
        EXPECT_EQ(fixture.wait_phase(), "error");
        // The text after "provider error" is the error and description as the callback parser
        // joins them.
        EXPECT_EQ(mcp_oauth_status_reply("prot")["error"], "provider error: access_denied: User denied");

        // A token endpoint answering 500 with a huge body.
        fixture.server.control({ { "tokenFault", "500-big" } });
        started = begin_mcp_oauth_login("prot");
        ASSERT_TRUE(started);
        page = ProtectedMcpServer::consent(started->auth_url);
        ASSERT_TRUE(page);
        EXPECT_NE(page->body.find("Authorization failed"), std::string::npos);
        EXPECT_EQ(fixture.wait_phase(), "error");
        EXPECT_FALSE(mcp_oauth_status_reply("prot")["ok"].get<bool>());

        // A second start ends the first listener; the status follows the second.
        auto first = begin_mcp_oauth_login("prot");
        auto second = begin_mcp_oauth_login("prot");
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->redirect_uri, second->redirect_uri);
        // The first listener may close a little later than the second start returns, so the
        // connection is retried until it is refused.
        EXPECT_TRUE(pelmor::test::eventually(
            [&] { return send_raw(first->redirect_uri, "GET / HTTP/1.1\r\n\r\n").starts_with("connect:"); }));
        EXPECT_EQ(mcp_oauth_status_reply("prot")["phase"], "pending");

        // The second sign-in is still pending here, so this shows that neither a failure nor a
        // mere start leaves a token behind.
        EXPECT_FALSE(fs::exists(credentials));
        EXPECT_EQ(pelmor::test::read_file(fixture.home.home_config()).find("Authorization"), std::string::npos);

        EXPECT_EQ(begin_mcp_oauth_login("-x").error().message, "invalid server name");
        // `local` is in the config, but with a command only, so there is no URL to sign in to.
        EXPECT_EQ(begin_mcp_oauth_login("local").error().message, "'local' is not an HTTP MCP server (no url)");
        // A server that no sign-in was started for reports idle, not an error.
        EXPECT_EQ(mcp_oauth_status_reply("never")["phase"], "idle");
    }

} // namespace
} // namespace pelmor::mcp
