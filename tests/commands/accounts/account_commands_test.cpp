/*
 * Runs the account commands end to end against a loopback membership service, from sign-in through
 * status, saved accounts and switching to sign-out, and ends with a transcript import. The fixture
 * points the home folders, the service address and the browser opener at temporary places, so a
 * test can compare a command's answer with the files it wrote and the requests the service
 * received. Quick commands go through ok() or err(), while a sign-in that has to wait is launched
 * with start() and collected with answered(). The service is told beforehand through control() how
 * the next sign-in should end.
 */
#include "account/membership_session.hpp"
#include "commands/command_call.hpp"
#include "commands/live_chat.hpp"
#include "session_manager/manager.hpp"
#include "support/event_recorder.hpp"
#include "support/live_events.hpp"
#include "core/executors.hpp"
#include "foundation/http/http_client.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "foundation/settings/settings.hpp"
#include "support/keyring_session.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using json = nlohmann::json;
    using test::read_file;
    using test::write_file;

    // The script appends its first argument and a newline, so a log that is no longer empty means
    // the opener was called. The log path sits inside single quotes and must not contain one
    // itself.
    std::string opener_script(fs::path const& log)
    {
        return "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n";
    }

    // The page's account commands against the loopback membership service, with a browser
    // opener on PATH that only writes down the address it was handed.
    struct AccountCommands : ::testing::Test {
        // Declared first because the members below build their values from it. Members are
        // destroyed in reverse order, so the environment is put back before the folder goes.
        test::TempDir root;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (root / "app").string() };
        test::ScopedEnv cli_home { "PELMOR_HOME", (root / "cli").string() };
        test::ScopedEnv user { "HOME", (root / "user").string() };
        test::ScopedEnv profile { "USERPROFILE", std::nullopt };
        // No credential store, except inside the keyring case's own session.
        test::ScopedEnv bus { "DBUS_SESSION_BUS_ADDRESS",
            test::inside_keyring_session() && std::getenv("DBUS_SESSION_BUS_ADDRESS")
                ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                : std::optional<std::string>("unix:path=/nonexistent/bus") };
        // Keeps a proxy configured on the machine from catching the requests to the loopback
        // service.
        test::ScopedEnv no_proxy { "NO_PROXY", "127.0.0.1" };
        test::ScopedEnv login_time { "PELMOR_GUI_LOGIN_TIMEOUT_SECS", std::nullopt };
        // Has to be built before the two variables below, which take its certificate file and its
        // origin.
        test::Standin service { { "membership" } };
        test::ScopedEnv ca { "PELMOR_GUI_HTTP_CA_FILE", service.ca_file().string() };
        test::ScopedEnv base { "PELMOR_MEMBERSHIP_API_BASE", service.origin() + "/" };
        // The temporary folder comes first so that its xdg-open is found before a real one; the
        // old PATH stays behind it for the tools the script needs.
        test::ScopedEnv path { "PATH", (root / "bin").string() + ":" + std::string(std::getenv("PATH")) };
        AppHandle app;

        // The members are already built here, so the environment is redirected before the cache is
        // emptied. The cache outlives a single test, and without this a secret from an earlier
        // test could be answered from it.
        AccountCommands()
        {
            clear_secrets_cache();
            write_file(root / "bin" / "xdg-open", opener_script(opened_log()));
            // A freshly written file is not executable, and the opener could not be launched
            // without this.
            fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
        }
        // The body runs before the members are destroyed, so the cache is emptied while the test's
        // environment still holds.
        ~AccountCommands() override { clear_secrets_cache(); }

        fs::path opened_log() const { return root / "opened.txt"; }
        fs::path app_file(char const* name) const { return root / "app" / name; }
        fs::path cli_auth() const { return root / "cli" / "auth.json"; }
        // The agent tool's own copy of the credentials. Sign-in, switch and sign-out have to
        // change it together with cli_auth(), and the tests compare the two.
        fs::path agent_auth() const { return root / "app" / "agent-home" / "auth.json"; }

        // Expects the command itself to succeed. A refused sign-in still counts as success here
        // and shows up as "ok": false with a message in the returned JSON, whereas err() is for
        // commands that fail outright.
        json ok(std::string name, json payload = json::object())
        {
            return test::call_ok(app, std::move(name), Payload(std::move(payload)));
        }
        std::string err(std::string name, json payload = json::object())
        {
            return test::call_error(app, std::move(name), Payload(std::move(payload)));
        }
        // The stand-in's own controls.
        json control(std::string const& what, json const& body = json::object())
        {
            HttpClientOptions options;
            options.ca_file = service.ca_file();
            options.use_proxy_choice = false;
            options.total_timeout = std::chrono::seconds(20);
            HttpRequest request { service.origin() + "/membership-control/" + what };
            request.method = what == "state" ? HttpMethod::get : HttpMethod::post;
            request.body = HttpJsonBody { body };
            auto response = http_send(options, request, 1 << 20);
            EXPECT_TRUE(response) << what;
            return response ? json::parse(response->body, nullptr, false) : json();
        }
        // Keeps the order in which the service lists its requests, so callers can pick an attempt
        // by index.
        std::vector<json> requests_to(std::string const& path)
        {
            std::vector<json> found;
            for (auto const& entry : service.requests())
                if (entry["path"] == path)
                    found.push_back(entry);
            return found;
        }
        // Starts a command and hands back its answer's future.
        std::future<CommandAnswer> start(std::string name, json payload)
        {
            // The callback may run after this function has returned, so it shares ownership of the
            // promise. Sharing also keeps the callback copyable, which a captured std::promise
            // would not be.
            auto promise = std::make_shared<std::promise<CommandAnswer>>();
            auto answer = promise->get_future();
            dispatch_command(app, Invocation { std::move(name), Payload(std::move(payload)),
                                      [promise](CommandAnswer done) { promise->set_value(std::move(done)); } });
            return answer;
        }
        // Waits at most a minute, so a command that never answers becomes a test failure and not a
        // hang. get() empties the future, so call this once for each one.
        static json answered(std::future<CommandAnswer>& future)
        {
            if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << "no answer";
                return json();
            }
            auto answer = future.get();
            EXPECT_TRUE(answer.ok) << answer.json_text;
            return json::parse(answer.json_text);
        }
        json sign_in_with_password(char const* identifier, char const* password)
        {
            return ok("account_login_password", { { "identifier", identifier }, { "password", password } });
        }
    };

    // Gives the permission bits without the file type. A missing file gives 0, so comparing with
    // 0600 also fails when the file was never written.
    unsigned file_mode(fs::path const& path)
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
    }

    TEST_F(AccountCommands, BrowserSignInApprovedAtTheServiceWritesEveryFileOwnerOnly)
    {
        ASSERT_TRUE(service.running());
        // Capture starts before the sign-in so that the search for the token at the end covers the
        // whole exchange.
        test::LogCapture log;
        // "manual" leaves the sign-in pending until the approve call below, which gives the test
        // time to act while it waits.
        control("script", { { "outcome", "manual" } });
        // Started without waiting, because the answer cannot arrive before the approval that this
        // same thread sends later.
        auto signing_in = start("account_login", json::object());
        // The address reaches the log once the device codes have arrived and the opener has run,
        // so from here on a sign-in is known to be in progress.
        ASSERT_TRUE(test::eventually([&] { return !read_file(opened_log()).empty(); }));
        auto const url = read_file(opened_log());
        auto const code_at = url.find("user_code=");
        ASSERT_NE(code_at, std::string::npos) << url;
        // "user_code=" is 10 characters long, so adding 10 lands on the code itself, of which 9
        // characters are taken.
        auto const user_code = url.substr(code_at + 10, 9);
        // A second sign-in while this one waits is refused at once.
        EXPECT_EQ(ok("account_login", { { "method", "oauth" } })["message"], "Another login is already in progress");
        control("approve", { { "userCode", user_code }, { "account", "alice" } });
        // Blocks until polling has picked up the approval and the files are written, so the checks
        // below need no further waiting.
        auto result = answered(signing_in);
        EXPECT_EQ(result["ok"], true) << result;
        EXPECT_EQ(result["message"], "Signed in to Pelmor as alice@example.com");
        EXPECT_EQ(result["deviceCode"], user_code);
        EXPECT_EQ(result["profile"]["signedIn"], true);
        EXPECT_EQ(result["profile"]["authMode"], "membership");

        // The session, both credentials files and the agent tool's configuration.
        auto session = json::parse(read_file(app_file("membership_session.json")));
        auto const token = session["sessionToken"].get<std::string>();
        EXPECT_TRUE(token.starts_with("mst_"));
        auto auth = json::parse(read_file(cli_auth()));
        // The variable was set with a slash at the end, yet the entry is named after the origin
        // without it. A change in how the base address is normalised would make stored credentials
        // impossible to find.
        auto const entry_name = service.origin() + "::pelmor-gui";
        ASSERT_TRUE(auth.contains(entry_name)) << auth;
        EXPECT_EQ(auth[entry_name]["key"], token);
        // Compared as raw text, so the agent tool's copy has to match byte for byte.
        EXPECT_EQ(read_file(agent_auth()), read_file(cli_auth()));
        auto config = json::parse(read_file(root / "cli" / ".pelmor.json"));
        EXPECT_EQ(config["pelmorActiveProviderProfileId"], "pelmor-cloud");
        EXPECT_EQ(config["pelmorMembership"]["email"], "alice@example.com");
        for (auto const& file : { app_file("membership_session.json"), cli_auth(), agent_auth(), root / "cli" / ".pelmor.json" })
            EXPECT_EQ(file_mode(file), 0600u) << file;
        EXPECT_EQ(file_mode(root / "app" / "accounts"), 0700u);
        // The automatic snapshot.
        auto listed = ok("accounts_list");
        // Nothing called account_save_current: signing in made this entry and also marked it
        // active.
        ASSERT_EQ(listed["profiles"].size(), 1u);
        EXPECT_EQ(listed["profiles"][0]["label"], "alice@example.com");
        EXPECT_EQ(listed["activeId"], listed["profiles"][0]["id"]);

        // The account page: plan usage from auth/me, its events first, the cache written.
        auto status = ok("account_status");
        EXPECT_EQ(status["channel"], "official_oauth");
        EXPECT_EQ(status["billing"]["source"], "membership-me");
        EXPECT_EQ(status["billing"]["creditUsagePercent"], 20.0);
        EXPECT_EQ(status["billing"]["subscriptionTier"], "Pro");
        EXPECT_EQ(status["heatmap"].size(), 371u);
        ASSERT_EQ(status["callLogs"].size(), 3u);
        EXPECT_EQ(status["callLogs"][0]["id"], "cloud:ev-alice-0");
        // The cache stores what is left, not what is used: 100 - 20 gives 80.
        EXPECT_EQ(json::parse(read_file(app_file("account_billing_cache.json")))["remainingPercent"], 80.0);
        // With refreshing switched off the earlier fetch time comes back unchanged, where a new
        // fetch would set its own.
        auto idle = ok("account_status", { { "refreshBilling", false } });
        EXPECT_EQ(idle["billing"]["fetchedAt"], status["billing"]["fetchedAt"]) << "from the cache";

        // Nothing secret in the log.
        for (auto const& line : log.lines())
            EXPECT_EQ(line.find(token), std::string::npos) << line;
    }

    TEST_F(AccountCommands, DeviceSignInEndingsAndCancel)
    {
        struct Row {
            json script;
            std::string message;
            bool timed_out;
        };
        // Held in an optional so that the limit can be changed halfway through the test. 30
        // seconds leaves room for the scripted endings, and 3 seconds later makes the time-out
        // case short.
        std::optional<test::ScopedEnv> wait;
        wait.emplace("PELMOR_GUI_LOGIN_TIMEOUT_SECS", "30");
        for (auto const& row : std::vector<Row> {
                 { { { "outcome", "denied" } }, "Login denied in browser", false },
                 { { { "outcome", "expired" }, { "pendingPolls", 1 }, { "pendingInterval", 2 } }, "Device code expired — start login again", true },
                 { { { "outcome", "error" }, { "error", "device code refused" } }, "device code refused", false },
                 { { { "start", { { "user_code", "" } } } },
                     "Pelmor membership device start failed: device start missing codes. Check network / api.pelmor.dev.", false },
                 { { { "startStatus", 500 }, { "start", { { "ok", false } } } },
                     "Pelmor membership device start failed: device start failed (HTTP 500). Check network / api.pelmor.dev.",
                     false },
             }) {
            // Each ending is scripted before its sign-in starts. An expired code sets timedOut
            // just as an exhausted budget does; a denial, a service error and a failed start do
            // not.
            control("script", row.script);
            auto result = ok("account_login");
            EXPECT_EQ(result["ok"], false);
            EXPECT_EQ(result["message"], row.message) << row.script;
            EXPECT_EQ(result["timedOut"], row.timed_out) << row.script;
        }
        // Replies that are not JSON keep it waiting until the budget runs out.
        wait.reset();
        wait.emplace("PELMOR_GUI_LOGIN_TIMEOUT_SECS", "3");
        control("script", { { "outcome", "garbage" } });
        auto timed_out = ok("account_login");
        // Only the beginning is compared because the service's port differs from run to run.
        EXPECT_TRUE(timed_out["message"].get<std::string>().starts_with("Login timed out. Open https://127.0.0.1:"));
        EXPECT_EQ(timed_out["timedOut"], true);
        // At least one poll shows that the garbage replies were really received and that the
        // sign-in did not just sit out its time.
        EXPECT_GE(control("state")["polls"].get<int>(), 1);

        // A cancel while it waits ends it; a cancel with nothing running changes nothing.
        EXPECT_TRUE(ok("account_login_cancel").is_null());
        // This sign-in has to reach its waiting state although a cancel has just been sent: a
        // cancel with nothing to stop must not be remembered and end the next attempt.
        control("script", { { "outcome", "manual" } });
        // The earlier sign-ins have already written to this log. Left in place, it would satisfy
        // the wait below at once, and the cancel could arrive before there is anything to cancel.
        fs::remove(opened_log());
        auto waiting = start("account_login", json::object());
        ASSERT_TRUE(test::eventually([&] { return !read_file(opened_log()).empty(); }));
        EXPECT_TRUE(ok("account_login_cancel").is_null());
        auto cancelled = answered(waiting);
        EXPECT_EQ(cancelled["message"], "Login cancelled");
        // The answer keeps the device address even after a cancel, so the page can still show it.
        EXPECT_FALSE(cancelled["deviceUrl"].is_null());
        EXPECT_FALSE(fs::exists(app_file("membership_session.json")));
        // The method name is trimmed and compared without regard to case, so " Password " is
        // recognised and directed to the other command.
        EXPECT_EQ(ok("account_login", { { "method", " Password " } })["message"],
            "Use device/browser login, or account_login_password for email/password");
    }

    TEST_F(AccountCommands, PasswordSignInSignOutAndSavedAccounts)
    {
        test::LogCapture log;
        EXPECT_EQ(sign_in_with_password("  ", "x")["message"], "Email/phone and password required");
        EXPECT_EQ(sign_in_with_password("alice@example.com", "wrong")["message"], "invalid credentials (HTTP 401)");
        // The blanks around both fields do not get in the way; the identifier arrives at the
        // service without them, as the request below shows.
        auto bob = sign_in_with_password(" +15550001111 ", " bob-pw-2 ");
        ASSERT_EQ(bob["ok"], true) << bob;
        EXPECT_EQ(bob["message"], "Signed in to Pelmor as bob@example.com");
        auto logins = requests_to("/api/membership/auth/login");
        // Index 0 is alice's wrong password and index 1 is bob's sign-in; the blank attempt was
        // stopped before sending.
        ASSERT_EQ(logins.size(), 2u) << "blank fields send nothing";
        auto sent = json::parse(logins[1]["body"].get<std::string>());
        EXPECT_FALSE(sent.contains("email")) << "a phone number is no e-mail address";
        EXPECT_EQ(sent["identifier"], "+15550001111");
        EXPECT_EQ(json::parse(logins[0]["body"].get<std::string>())["email"], "alice@example.com");
        // The file is an object with one entry named after the service, so the first value is
        // bob's. It has to be read now, because alice's sign-in replaces it.
        auto const bob_token = json::parse(read_file(cli_auth())).begin().value()["key"].get<std::string>();

        auto alice = sign_in_with_password("alice@example.com", "alice-pw-1");
        ASSERT_EQ(alice["ok"], true);
        auto listed = ok("accounts_list");
        ASSERT_EQ(listed["profiles"].size(), 2u);
        // Accounts are listed in the order they were first saved, so bob comes before alice
        // although she is the active one.
        auto const bob_id = listed["profiles"][0]["id"].get<std::string>();
        auto const alice_id = listed["profiles"][1]["id"].get<std::string>();
        EXPECT_EQ(listed["activeId"], alice_id);

        // Switch back to bob: his credentials are in force again, in both places.
        auto switched = ok("account_switch", { { "id", " " + bob_id + " " } });
        EXPECT_EQ(switched["email"], "bob@example.com");
        EXPECT_EQ(json::parse(read_file(cli_auth())).begin().value()["key"], bob_token);
        EXPECT_EQ(read_file(agent_auth()), read_file(cli_auth()));
        EXPECT_EQ(ok("accounts_list")["activeId"], bob_id);

        // Ids from outside never become paths.
        write_file(root / "app" / "victim" / "auth.json", R"({"a":{"key":"k"}})");
        // The id with a zero byte is built with its length of 3, since the plain constructor would
        // stop after "x" and test a different id.
        for (std::string const& id : { std::string(".."), std::string("../victim"), std::string("a/b"), std::string("x\0y", 3),
                 std::string("") })
            EXPECT_TRUE(err("account_switch", { { "id", id } }).starts_with(id.empty() ? "empty account id" : "account snapshot not found"))
                << id;
        EXPECT_EQ(err("account_remove", { { "id", ".." } }), "account not found: ..");
        EXPECT_TRUE(fs::exists(root / "app" / "victim" / "auth.json"));
        EXPECT_EQ(err("account_rename", { { "id", bob_id }, { "label", std::string(10'000, 'x') } }),
            "label is too long (at most 200 characters)");
        // The label is checked before the account is looked up, so an unknown id with a blank
        // label reports the label.
        EXPECT_EQ(err("account_rename", { { "id", "nobody" }, { "label", "  " } }), "label empty");
        EXPECT_EQ(ok("account_rename", { { "id", bob_id }, { "label", " Bob's phone " } })["label"], "Bob's phone");

        // Remove the active one: the first remaining becomes active, its folder goes.
        EXPECT_TRUE(ok("account_remove", { { "id", bob_id } }).is_null());
        EXPECT_FALSE(fs::exists(root / "app" / "accounts" / bob_id));
        EXPECT_EQ(ok("accounts_list")["activeId"], alice_id);

        // Sign-out: both tokens are ended at the service, the local credentials are gone, the
        // saved accounts stay.
        ASSERT_TRUE(service.reset());
        // Read before signing out, since that deletes the file; the value is needed for the log
        // search at the end.
        auto const alice_token = json::parse(read_file(app_file("membership_session.json")))["sessionToken"].get<std::string>();
        auto out = ok("account_logout");
        EXPECT_EQ(out["signedIn"], false);
        auto logouts = requests_to("/api/membership/auth/logout");
        EXPECT_EQ(logouts.size(), 2u);
        for (auto const& file : { app_file("membership_session.json"), cli_auth(), agent_auth() })
            EXPECT_FALSE(fs::exists(file)) << file;
        auto config = json::parse(read_file(root / "cli" / ".pelmor.json"));
        EXPECT_FALSE(config.contains("pelmorMembership"));
        EXPECT_FALSE(config.contains("pelmorActiveProviderProfileId"));
        // The list of provider profiles stays in the configuration as an empty array, while the
        // two keys above are removed altogether.
        EXPECT_EQ(config["pelmorProviderProfiles"], json::array());
        EXPECT_EQ(ok("accounts_list")["profiles"].size(), 1u);
        // Asking for a refresh while signed out is no error; the status comes back and names the
        // missing token as its source.
        EXPECT_EQ(ok("account_status", { { "refreshBilling", true } })["billing"]["source"], "no_token");

        // The passwords are searched for without blanks, which also finds bob's padded form
        // because find() matches inside a line.
        for (auto const& line : log.lines())
            for (auto const& secret : { bob_token, alice_token, std::string("alice-pw-1"), std::string("bob-pw-2") })
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    TEST_F(AccountCommands, ARefusedTokenSignsOutAndTheHttpsRuleHolds)
    {
        ASSERT_EQ(sign_in_with_password("alice@example.com", "alice-pw-1")["ok"], true);
        auto const token = json::parse(read_file(app_file("membership_session.json")))["sessionToken"].get<std::string>();
        // The token is ended at the service alone, so the local files still look signed in until
        // the next request is refused.
        control("revoke", { { "token", token } });
        // The command still succeeds: the refusal is turned into a signed-out status, and the
        // local session and credentials are removed along the way.
        auto status = ok("account_status");
        EXPECT_EQ(status["profile"]["signedIn"], false);
        EXPECT_EQ(status["billing"]["source"], "no_token");
        EXPECT_EQ(status["billing"]["message"], "Sign in with official Pelmor to load quota.");
        EXPECT_FALSE(fs::exists(app_file("membership_session.json")));
        EXPECT_FALSE(fs::exists(cli_auth()));

        // Overrides the fixture's address until the end of this test. Plain http is accepted for a
        // loopback address, and this host is not one.
        test::ScopedEnv plain { "PELMOR_MEMBERSHIP_API_BASE", "http://example.com" };
        // Empties the request list, so the check at the end can show that the address was refused
        // before a password was sent.
        ASSERT_TRUE(service.reset());
        EXPECT_EQ(sign_in_with_password("alice@example.com", "alice-pw-1")["message"],
            "membership API base must use https (or a loopback address): http://example.com/");
        EXPECT_TRUE(service.requests().empty());
    }

    TEST_F(AccountCommands, TwentyRefreshesAndSavesAtOnceEndConsistent)
    {
        ASSERT_EQ(sign_in_with_password("alice@example.com", "alice-pw-1")["ok"], true);
        std::vector<std::future<CommandAnswer>> running;
        // Starts 40 commands without waiting in between, so refreshes and saves write the same
        // session, credentials and cache files while others read them.
        for (int i = 0; i < 20; ++i) {
            running.push_back(start("account_status", json::object()));
            running.push_back(start("account_save_current", { { "label", "Alice " + std::to_string(i) } }));
        }
        for (auto& answer : running)
            answered(answer);
        auto listed = ok("accounts_list");
        // Twenty saves of the same account update its single entry; a lost check between looking
        // up and adding would leave duplicates.
        ASSERT_EQ(listed["profiles"].size(), 1u) << listed;
        // Which save finishes last is not fixed, so any of the twenty labels is accepted.
        EXPECT_TRUE(listed["profiles"][0]["label"].get<std::string>().starts_with("Alice "));
        EXPECT_TRUE(load_membership_session());
        auto const id = listed["profiles"][0]["id"].get<std::string>();
        // Gives an empty string for a missing, empty or half-written file instead of throwing, so
        // damage shows up as a failed comparison.
        auto token_of = [](fs::path const& file) {
            auto parsed = json::parse(read_file(file), nullptr, false);
            return parsed.is_object() && !parsed.empty() ? parsed.begin().value().value("key", "") : std::string();
        };
        // Has to be checked before the two comparisons below, which would also pass if both sides
        // were empty.
        EXPECT_FALSE(token_of(agent_auth()).empty());
        EXPECT_EQ(token_of(root / "app" / "accounts" / id / "auth.json"), token_of(agent_auth()));
        EXPECT_EQ(token_of(cli_auth()), token_of(agent_auth()));
        // A cache torn by overlapping writes would not parse as a complete JSON document.
        EXPECT_TRUE(json::accept(read_file(app_file("account_billing_cache.json"))));
        // Every folder holds its files only: no temporary names left behind.
        for (auto const& folder : { root / "app", root / "cli", root / "app" / "agent-home" })
            for (auto const& item : fs::directory_iterator(folder))
                EXPECT_EQ(item.path().filename().string().find(".tmp-"), std::string::npos) << item.path();
    }

    TEST_F(AccountCommands, TheSessionTokenGoesToTheKeyringWhenTheSettingsKeepSecretsThere)
    {
        PELMOR_IN_KEYRING_SESSION();
        AppSettings settings;
        settings.store_api_keys_in_keychain = true;
        // The setting has to be on disk before the sign-in, because the command is given no
        // settings and finds the choice there.
        ASSERT_TRUE(save_app_settings(settings));
        ASSERT_EQ(sign_in_with_password("alice@example.com", "alice-pw-1")["ok"], true);
        auto stored = json::parse(read_file(app_file("membership_session.json")));
        EXPECT_EQ(stored["sessionToken"], "");
        // Read straight from the credential store and not through the program's own loading code,
        // so it shows where the token really is.
        auto const in_keyring = test::keychain_entry("membership_session_token");
        ASSERT_TRUE(in_keyring);
        EXPECT_TRUE(in_keyring->starts_with("mst_"));
        // Loading joins the file and the store again, so callers see the full session wherever the
        // token is kept.
        auto loaded = load_membership_session();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->session_token, *in_keyring);
        EXPECT_EQ(ok("account_status")["billing"]["source"], "membership-me");
        ok("account_logout");
        // Signing out has to clear the store as well as the files, or the token would outlive the
        // session.
        EXPECT_FALSE(test::keychain_entry("membership_session_token"));
    }

    // Every change of the credentials in force stops the agent processes before the page hears
    // of it, so the next turn starts the agent tool with them.
    TEST_F(AccountCommands, SignInSwitchAndSignOutRecycleTheAgents)
    {
        test::ScopedEnv mock { "PELMOR_GUI_ACP", "mock" };
        test::LiveEventDispatcher dispatcher;
        test::EventRecorder events;
        // The other tests here leave this unset and check the account commands without agents;
        // recycling needs a manager to act on.
        app.session_manager = std::make_shared<SessionManager>();
        // The wait is zero, so the event must already be recorded when the command's answer is
        // back. A longer wait would also accept agents stopped after the answer, which is the
        // order this test rules out.
        auto recycled_since = [&](std::size_t mark) {
            return events.wait_for("session://agents_recycled", {}, mark, std::chrono::milliseconds(0));
        };
        // A fresh mark is taken before each step, so an event from an earlier step cannot pass for
        // the new one.
        auto mark = events.mark();
        ASSERT_EQ(sign_in_with_password("alice@example.com", "alice-pw-1")["ok"], true);
        EXPECT_EQ(recycled_since(mark)["reason"], "account_auth");
        auto const id = ok("accounts_list")["profiles"][0]["id"].get<std::string>();
        mark = events.mark();
        ok("account_switch", { { "id", id } });
        EXPECT_EQ(recycled_since(mark)["reason"], "account_auth");
        mark = events.mark();
        // The id has a valid form but belongs to no saved account, so the switch fails at the
        // lookup.
        EXPECT_TRUE(err("account_switch", { { "id", "00000000-0000-4000-8000-000000000000" } }).starts_with("account snapshot not found"));
        EXPECT_TRUE(recycled_since(mark).is_null()) << "a failed switch touches no agent";
        mark = events.mark();
        ok("account_logout");
        EXPECT_EQ(recycled_since(mark)["reason"], "account_auth");
        test::run_on_runtime(recycle_all_agents(app.session_manager, "test_end"));
        // Waits until the event pumps have ended, so none is still delivering when the recorder
        // and dispatcher of this test are destroyed.
        EXPECT_TRUE(test::eventually([] { return running_event_pumps() == 0; }));
    }

    TEST_F(AccountCommands, TranscriptFileImport)
    {
        std::optional<std::string> answer;
        std::string asked_title;
        // Stands in for the file dialog and answers immediately with whatever the variable holds
        // at that moment, so each step below chooses its file by assigning to it.
        app.desktop.pick_file = [&](std::string const& title, std::vector<FileDialogFilter> const&, FilePicked done) {
            asked_title = title;
            done(answer);
        };
        // No path has been chosen yet, which is how a dismissed dialog looks: the command returns
        // null and reports no error.
        EXPECT_TRUE(ok("session_import_transcript_file").is_null());
        EXPECT_EQ(asked_title, "Import conversation / 导入对话");
        write_file(root / "notes.2024.md", "## User\nhello\n\n## Assistant\nhi there\n");
        answer = (root / "notes.2024.md").string();
        auto meta = ok("session_import_transcript_file");
        // Only the last extension is dropped, so "notes.2024.md" keeps the dot in its title.
        EXPECT_EQ(meta["title"], "notes.2024");
        EXPECT_NE(ok("session_import_transcript_file", { { "title", "" } })["title"], "notes.2024")
            << "an empty title is passed on; the file name is not used";
        // The length is given because the data holds a zero byte. 0xff cannot occur in UTF-8, so
        // reading the file as text fails, and the error names the reading step.
        write_file(root / "binary.md", std::string("\xff\xfe\x00\x01", 4));
        answer = (root / "binary.md").string();
        EXPECT_TRUE(err("session_import_transcript_file").starts_with("read file: "));
    }

} // namespace
} // namespace pelmor
