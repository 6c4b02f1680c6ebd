#include "foundation/proxy/proxy.hpp"

#include "foundation/child_env/proxy_apply.hpp"
#include "foundation/settings/settings.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmor {
namespace {

    using namespace std::chrono_literals;
    using test::ScopedEnv;
    using test::TempDir;

    // An application home with its own settings, no proxy variables, and a desktop whose
    // proxy settings live in memory (GSettings' memory backend, default values: mode none).
    struct ProxyWorld {
        TempDir dir;
        ScopedEnv home { "PELMOR_GUI_HOME", dir.path().string() };
        ScopedEnv backend { "GSETTINGS_BACKEND", "memory" };
        std::vector<std::unique_ptr<ScopedEnv>> cleared;
        ProxyWorld()
        {
            for (auto name : { "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                     "NO_PROXY", "no_proxy" })
                cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        }
        void settings(std::string mode, std::optional<std::string> url = {}, std::optional<std::string> no_proxy = {})
        {
            AppSettings record;
            record.proxy_mode = std::move(mode);
            record.proxy_url = std::move(url);
            record.proxy_no_proxy = std::move(no_proxy);
            ASSERT_TRUE(save_app_settings(record));
        }
    };

    std::string describe(ProxyChoice const& choice)
    {
        static constexpr char const* kinds[] = { "inherit", "direct", "use" };
        std::string text = kinds[static_cast<int>(choice.decision.kind)];
        if (choice.decision.kind == ProxyDecisionKind::use)
            text += " " + choice.decision.url + " [" + choice.decision.no_proxy.value_or("-") + "]";
        return text + " " + std::string(proxy_source_log_name(choice.source));
    }

    TEST(ProxyChoiceTable, SettingsThenEnvironment)
    {
        struct Case {
            char const* name;
            std::string mode;
            std::optional<std::string> url, no_proxy;
            std::vector<std::pair<char const*, std::string>> env;
            std::string expected;
            bool warns;
        };
        Case const cases[] = {
            { "manual_trimmed", " Manual ", " http://127.0.0.1:7890 ", " a.com ", {},
                "use http://127.0.0.1:7890 [a.com] Manual", false },
            { "manual_no_scheme", "manual", "127.0.0.1:7890", {}, { { "HTTP_PROXY", "http://e:1" } }, "inherit None",
                true },
            { "manual_ftp", "manual", "ftp://127.0.0.1:21", {}, {}, "inherit None", true },
            { "manual_absent", "manual", {}, {}, {}, "inherit None", true },
            { "manual_socks5", "manual", "socks5://127.0.0.1:1080", {}, {}, "use socks5://127.0.0.1:1080 [-] Manual",
                false },
            { "manual_capital_scheme", "manual", "HTTP://Proxy.Example:8080", {}, {},
                "use HTTP://Proxy.Example:8080 [-] Manual", false },
            { "none", "none", "http://127.0.0.1:7890", {}, { { "HTTP_PROXY", "http://e:1" } }, "direct Direct", false },
            { "env_blank_then_later", "system", {}, {}, { { "HTTPS_PROXY", "   " }, { "all_proxy", "socks5://e:1" } },
                "inherit Env", false },
            { "env_mode_like_system", "env", {}, {}, { { "http_proxy", "x" } }, "inherit Env", false },
            { "unknown_mode_nothing_found", "whatever", {}, {}, {}, "inherit None", false },
            { "system_nothing_found", "system", {}, {}, {}, "inherit None", false },
        };
        for (auto const& c : cases) {
            ProxyWorld world;
            world.settings(c.mode, c.url, c.no_proxy);
            std::vector<std::unique_ptr<ScopedEnv>> env;
            for (auto const& [name, value] : c.env)
                env.push_back(std::make_unique<ScopedEnv>(name, value));
            test::LogCapture log("info");
            EXPECT_EQ(describe(resolve_proxy_choice()), c.expected) << c.name;
            EXPECT_EQ(log.matching("proxy: manual mode with invalid url; inheriting env").size(), c.warns ? 1u : 0u)
                << c.name;
        }
    }

    TEST(ProxyChoiceTable, DesktopSettings)
    {
        using platform::DesktopProxyConfig;
        using platform::ProxyEndpoint;
        TempDir dir;
        test::write_file(
            dir / "proxy.pac", "function FindProxyForURL(u, h) { return \"PROXY 127.0.0.1:7890; DIRECT\"; }");
        struct Case {
            char const* name;
            DesktopProxyConfig config;
            std::optional<std::string> url;
            std::optional<std::string> no_proxy;
            bool pac_unresolved;
        };
        Case const cases[] = {
            { "https_first",
                { "manual", ProxyEndpoint { "a", 1 }, ProxyEndpoint { "b", 2 }, ProxyEndpoint { "c", 3 }, {}, "" },
                "http://b:2", {}, false },
            { "http_only", { "manual", ProxyEndpoint { "a", 1 }, {}, {}, { " localhost ", "", "*.corp" }, "" },
                "http://a:1", "localhost,*.corp", false },
            { "socks_only", { "manual", {}, {}, ProxyEndpoint { "c", 3 }, {}, "" }, "socks5h://c:3", {}, false },
            { "ipv6_host", { "manual", ProxyEndpoint { "::1", 8080 }, {}, {}, {}, "" }, "http://[::1]:8080", {},
                false },
            { "manual_without_hosts", { "manual", {}, {}, {}, {}, "file:///x" }, {}, {}, false },
            { "mode_none", { "none", ProxyEndpoint { "a", 1 }, {}, {}, {}, "" }, {}, {}, false },
            { "auto_file_pac", { "auto", {}, {}, {}, {}, "file://" + (dir / "proxy.pac").string() },
                "http://127.0.0.1:7890", {}, false },
            { "auto_file_pac_localhost", { "auto", {}, {}, {}, {}, "file://localhost" + (dir / "proxy.pac").string() },
                "http://127.0.0.1:7890", {}, false },
            { "auto_missing_file", { "auto", {}, {}, {}, {}, "file://" + (dir / "missing.pac").string() }, {}, {},
                true },
            { "auto_lan_host", { "auto", {}, {}, {}, {}, "http://192.168.1.10/proxy.pac" }, {}, {}, true },
            { "auto_blank", { "auto", {}, {}, {}, {}, "  " }, {}, {}, false },
        };
        for (auto const& c : cases) {
            test::LogCapture log("debug");
            auto settings = system_proxy_settings_from(c.config);
            EXPECT_EQ(settings.proxy_url, c.url) << c.name;
            EXPECT_EQ(settings.no_proxy, c.no_proxy) << c.name;
            EXPECT_EQ(settings.pac_unresolved, c.pac_unresolved) << c.name;
            EXPECT_EQ(settings.kind.has_value(), settings.proxy_url.has_value()) << c.name;
            EXPECT_EQ(log.matching("PAC could not be resolved").size(), c.pac_unresolved ? 1u : 0u) << c.name;
        }
        test::LogCapture log("debug");
        (void)system_proxy_settings_from({ "auto", {}, {}, {}, {}, "http://192.168.1.10/proxy.pac" });
        EXPECT_EQ(log.matching("proxy: PAC URL host is not loopback (192.168.1.10); skip auto-resolve").size(), 1u);
    }

    TEST(ProxyChoiceTable, GSettingsFeedTheSystemMode)
    {
        ProxyWorld world;
        world.settings("system", {}, "a.com,B.com");
        GSettings* proxy = g_settings_new("org.gnome.system.proxy");
        GSettings* http = g_settings_new("org.gnome.system.proxy.http");
        g_settings_set_string(proxy, "mode", "manual");
        char const* ignore[] = { "b.com", "c.com", nullptr };
        g_settings_set_strv(proxy, "ignore-hosts", ignore);
        g_settings_set_string(http, "host", "127.0.0.1");
        g_settings_set_int(http, "port", 7890);
        EXPECT_EQ(describe(resolve_proxy_choice()), "use http://127.0.0.1:7890 [a.com,B.com,c.com] SystemHttp");

        g_settings_set_string(proxy, "mode", "auto");
        g_settings_set_string(proxy, "autoconfig-url", "http://10.1.2.3/proxy.pac");
        test::LogCapture log("info");
        EXPECT_EQ(describe(resolve_proxy_choice()), "inherit None");
        EXPECT_EQ(
            log.matching(
                   "proxy: system mode has PAC but no resolvable endpoint; traffic may go direct unless TUN is on")
                .size(),
            1u);
        // The memory store lives as long as the test process: hand the next test the defaults.
        for (auto key : { "mode", "ignore-hosts", "autoconfig-url" })
            g_settings_reset(proxy, key);
        for (auto key : { "host", "port" })
            g_settings_reset(http, key);
        g_object_unref(http);
        g_object_unref(proxy);
    }

    TEST(ProxyText, ScanPac)
    {
        struct Case {
            char const* text;
            std::optional<std::string> expected;
        };
        Case const cases[] = {
            { "return \"PROXY 127.0.0.1:7890; DIRECT\";", "http://127.0.0.1:7890" },
            { "return 'SOCKS5 127.0.0.1:7891';", "socks5h://127.0.0.1:7891" },
            { "return 'SOCKS 10.0.0.1:1080; SOCKS5 10.0.0.2:1080';", "socks5h://10.0.0.2:1080" },
            { "return 'SOCKS 10.0.0.1:1080';", "socks5h://10.0.0.1:1080" },
            { "return 'PROXY https://p.example:8443';", "https://p.example:8443" },
            { "// proxy direct\nreturn \"proxy   \"; return 'proxy p.example:3128';", "http://p.example:3128" },
            { "return 'SOCKS5 x:1'; return 'PROXY y:2';", "http://y:2" },
            { "return 'PROXY ftp://x:21'; return 'DIRECT';", std::nullopt },
            { "return 'DIRECT';", std::nullopt },
            { "", std::nullopt },
        };
        for (auto const& c : cases)
            EXPECT_EQ(scan_pac_text(c.text), c.expected) << c.text;
    }

    TEST(ProxyText, UrlHelpers)
    {
        EXPECT_EQ(redact_proxy_url("http://user:secret@127.0.0.1:7890/path?q=1#f"), "http://127.0.0.1:7890");
        EXPECT_EQ(redact_proxy_url("http://127.0.0.1:80"), "http://127.0.0.1");
        EXPECT_EQ(redact_proxy_url("HTTPS://Proxy.Example:443"), "https://proxy.example");
        EXPECT_EQ(redact_proxy_url("socks5h://u:p@[::1]:1080"), "socks5h://[::1]:1080");
        EXPECT_EQ(redact_proxy_url("not a url"), "<unparseable-proxy-url>");
        EXPECT_EQ(effective_no_proxy(std::nullopt), "localhost,127.0.0.1,::1");
        EXPECT_EQ(effective_no_proxy("  "), "localhost,127.0.0.1,::1");
        EXPECT_EQ(effective_no_proxy(" a.com "), "localhost,127.0.0.1,::1,a.com");
        EXPECT_EQ(merge_no_proxy_lists("a.com,B.com", "b.com,c.com"), "a.com,B.com,c.com");
        EXPECT_EQ(merge_no_proxy_lists(" x , x ", std::nullopt), "x , x");
        EXPECT_EQ(merge_no_proxy_lists(" , ", ","), std::nullopt);
        EXPECT_EQ(merge_no_proxy_lists(std::nullopt, std::nullopt), std::nullopt);
        for (auto host : { "localhost", "LocalHost", "[::1]", " 127.0.0.1 ", "0.0.0.0" })
            EXPECT_TRUE(is_loopback_pac_host(host)) << host;
        for (auto host : { "192.168.1.10", "localhost.example", "127.0.0.2" })
            EXPECT_FALSE(is_loopback_pac_host(host)) << host;
        EXPECT_TRUE(is_valid_proxy_url(" socks5h://h:1 "));
        EXPECT_FALSE(is_valid_proxy_url("http://"));
        EXPECT_FALSE(is_valid_proxy_url("localhost:7890"));
    }

    // A child process of the test: an HTTP server on `host` that prints its port first.
    struct HttpServer {
        Result<platform::Child> child;
        int port = 0;
        explicit HttpServer(std::string host, std::optional<std::string> body = {})
            : child(platform::spawn_child({ .program = "node",
                .args = body
                    ? std::vector<std::string> { (test::fixtures_dir() / "http_echo_server.js").string(), host, *body }
                    : std::vector<std::string> { (test::fixtures_dir() / "http_echo_server.js").string(), host } }))
        {
            if (child)
                port = std::stoi("0" + child->read_stdout_line(10s).text);
        }
    };

    TEST(ProxyPac, FetchedFromLoopbackOnly)
    {
        HttpServer server("127.0.0.1", "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:7890; DIRECT'; }");
        ASSERT_GT(server.port, 0);
        auto url = "http://127.0.0.1:" + std::to_string(server.port) + "/proxy.pac";
        EXPECT_EQ(resolve_pac_proxy(url), "http://127.0.0.1:7890");
        EXPECT_EQ(resolve_pac_proxy("http://localhost:" + std::to_string(server.port) + "/proxy.pac"),
            "http://127.0.0.1:7890");
        // The same script on a name that is not loopback is never fetched.
        EXPECT_EQ(resolve_pac_proxy("http://127.0.0.2:" + std::to_string(server.port) + "/proxy.pac"), std::nullopt);
    }

    std::optional<std::string> child_env(platform::SpawnRequest request, std::string const& name)
    {
        request.program = test::fake_agent_tool().string();
        request.args = { "echo" };
        auto run = platform::run_to_completion(request, { .time_limit = 30s });
        if (!run)
            return "<run failed>";
        auto env = nlohmann::json::parse(run->stdout_bytes)["env"];
        if (!env.contains(name))
            return std::nullopt;
        return env[name].get<std::string>();
    }

    TEST(ProxyApply, ChildEnvironment)
    {
        ProxyWorld world;
        ScopedEnv app_https("HTTPS_PROXY", "http://inherited:1");
        ScopedEnv app_no_proxy("NO_PROXY", "only.this");

        world.settings("manual", "http://user:secret@127.0.0.1:7890");
        test::LogCapture log("trace");
        platform::SpawnRequest use;
        set_child_proxy_env(use);
        for (auto name : { "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy" })
            EXPECT_EQ(child_env(use, name), "http://user:secret@127.0.0.1:7890") << name;
        EXPECT_EQ(child_env(use, "NO_PROXY"), "localhost,127.0.0.1,::1");
        EXPECT_EQ(child_env(use, "no_proxy"), "localhost,127.0.0.1,::1");
        EXPECT_EQ(log.matching("proxy: child uses http://127.0.0.1:7890 (source=Manual)").size(), 1u);

        world.settings("manual", "http://127.0.0.1:7890", "*.corp.example");
        platform::SpawnRequest with_list;
        set_agent_proxy_env(with_list);
        EXPECT_EQ(child_env(with_list, "no_proxy"), "localhost,127.0.0.1,::1,*.corp.example");

        world.settings("none");
        platform::SpawnRequest direct;
        set_child_proxy_env(direct);
        EXPECT_EQ(child_env(direct, "HTTPS_PROXY"), std::nullopt);
        EXPECT_EQ(child_env(direct, "NO_PROXY"), std::nullopt);

        world.settings("system");
        platform::SpawnRequest inherit;
        set_child_proxy_env(inherit);
        EXPECT_EQ(child_env(inherit, "HTTPS_PROXY"), "http://inherited:1");
        EXPECT_EQ(child_env(inherit, "NO_PROXY"), "only.this");

        for (auto const& line : log.lines())
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }

    int free_port()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // tinyproxy on a loopback port, in the foreground; it adds a Via header to what it forwards.
    struct TinyProxy {
        TempDir dir;
        int port = free_port();
        Result<platform::Child> child = fail("not started");
        TinyProxy()
        {
            test::write_file(dir / "tinyproxy.conf",
                "Port " + std::to_string(port)
                    + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\nLogLevel Info\n" + "LogFile \""
                    + (dir / "log").string() + "\"\nPidFile \"" + (dir / "pid").string() + "\"\n");
            child = platform::spawn_child(
                { .program = "tinyproxy", .args = { "-d", "-c", (dir / "tinyproxy.conf").string() } });
        }
    };

    size_t collect(char* data, size_t size, size_t count, void* body)
    {
        static_cast<std::string*>(body)->append(data, size * count);
        return size * count;
    }

    // One GET with the application's proxy choice applied; the echoed request comes back.
    std::string get_through_choice(std::string const& url)
    {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        std::string body;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
        apply_proxy_to_http_client(curl.get());
        // tinyproxy may still be binding its port: a refused connection is retried briefly.
        for (int attempt = 0; attempt < 100; ++attempt) {
            body.clear();
            auto code = curl_easy_perform(curl.get());
            if (code != CURLE_COULDNT_CONNECT)
                return code == CURLE_OK ? body : std::string("curl: ") + curl_easy_strerror(code);
            std::this_thread::sleep_for(50ms);
        }
        return "curl: could not connect";
    }

    TEST(ProxyApply, LibcurlGoesThroughTheProxyAndBypassesNoProxyHosts)
    {
        ProxyWorld world;
        TinyProxy proxy;
        ASSERT_TRUE(proxy.child) << proxy.child.error().message;
        HttpServer target("127.0.0.2");
        ASSERT_GT(target.port, 0);
        auto url = "http://127.0.0.2:" + std::to_string(target.port) + "/hello";
        auto proxy_url = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port);

        test::LogCapture log("trace");
        world.settings("manual", proxy_url);
        auto through = nlohmann::json::parse(get_through_choice(url), nullptr, false);
        ASSERT_TRUE(through.is_object()) << get_through_choice(url);
        EXPECT_NE(through["headers"].value("via", "").find("tinyproxy"), std::string::npos) << through.dump();

        world.settings("manual", proxy_url, "127.0.0.2");
        auto bypassed = nlohmann::json::parse(get_through_choice(url), nullptr, false);
        ASSERT_TRUE(bypassed.is_object());
        EXPECT_FALSE(bypassed["headers"].contains("via")) << bypassed.dump();

        // Direct ignores a proxy variable of the application itself.
        ScopedEnv app_proxy("http_proxy", proxy_url);
        world.settings("none");
        auto direct = nlohmann::json::parse(get_through_choice(url), nullptr, false);
        ASSERT_TRUE(direct.is_object());
        EXPECT_FALSE(direct["headers"].contains("via"));

        for (auto const& line : log.lines())
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }

    TEST(ProxyApply, RefusedUrlKeepsDefaultRouting)
    {
        test::LogCapture log("trace");
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        ProxyChoice choice { { ProxyDecisionKind::use, "gopher://user:secret@127.0.0.1:70", std::nullopt },
            ProxySource::manual };
        apply_http_client_proxy_choice(curl.get(), choice);
        auto warnings = log.matching("proxy: invalid proxy gopher://127.0.0.1:70 (");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("); using default routing"), std::string::npos);
        EXPECT_EQ(warnings[0].find("secret"), std::string::npos);
    }

} // namespace
} // namespace pelmor
