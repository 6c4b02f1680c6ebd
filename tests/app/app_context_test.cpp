#include "app/app_context.hpp"

#include "app/security.hpp"
#include "support/test_support.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace pelmor {
namespace {

    std::vector<unsigned char> compress(std::string_view text)
    {
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
        std::size_t size = out.size();
        EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
            reinterpret_cast<uint8_t const*>(text.data()), &size, out.data()));
        out.resize(size);
        return out;
    }

    // A small store like the generated one: sorted paths, one shared stream for two paths.
    struct FakeStore {
        std::string html = "<!DOCTYPE html><html><head><style nonce=\"__PELMOR_STYLE_NONCE__\">a{}</style></head>"
                           "<body><script type=\"module\" src=\"/assets/app.js\"></script></body></html>";
        std::vector<unsigned char> page = compress(html);
        std::vector<unsigned char> script = compress("console.log(1)");
        std::vector<unsigned char> png = compress(std::string("\x89PNG\r\n\x1a\n....", 12));
        std::vector<unsigned char> broken { 1, 2, 3 };
        std::vector<AssetFile> files { { "/assets/app.js", script }, { "/assets/broken.css", broken },
            { "/brand/mark.png", png }, { "/index.html", page }, { "/logo.png", png } };
        std::vector<std::string_view> globals { "'sha256-AAA='" };
        std::vector<std::string_view> page_sources { "'sha256-BBB='" };
        std::vector<PageHashes> pages { { "/index.html", page_sources } };
        EmbeddedAssets assets() const { return { files, globals, pages }; }
    };

    TEST(AppContextAssets, GetFindsExactPathsOnly)
    {
        FakeStore store;
        auto assets = store.assets();
        EXPECT_EQ(assets.get("/index.html"), store.html);
        EXPECT_EQ(assets.get("/logo.png"), assets.get("/brand/mark.png"));
        EXPECT_FALSE(assets.get("index.html"));
        EXPECT_FALSE(assets.get("/INDEX.html"));
        EXPECT_FALSE(assets.get("/assets/"));
        EXPECT_FALSE(assets.get("/assets/broken.css")); // a damaged stream counts as missing
        EXPECT_EQ(
            assets.csp_hashes("/index.html"), (std::vector<std::string_view> { "'sha256-AAA='", "'sha256-BBB='" }));
        EXPECT_EQ(assets.csp_hashes("/logo.png"), (std::vector<std::string_view> { "'sha256-AAA='" }));
    }

    TEST(AppContextServing, FallsBackToTheEntryPageWithFreshNonces)
    {
        FakeStore store;
        auto assets = store.assets();
        std::set<std::string> nonces;
        for (auto path : { "/", "/index.html", "/settings", "settings/general", "/assets/missing.js" }) {
            auto response = serve_app_asset(assets, path);
            EXPECT_EQ(response.status, 200) << path;
            EXPECT_EQ(response.content_type, "text/html") << path;
            ASSERT_TRUE(response.content_security_policy) << path;
            std::smatch match;
            ASSERT_TRUE(std::regex_search(response.body, match, std::regex(R"re(nonce="(\d+)")re"))) << response.body;
            nonces.insert(match[1]);
            auto const& policy = *response.content_security_policy;
            EXPECT_NE(
                policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + match[1].str() + "';"), std::string::npos)
                << policy;
            EXPECT_NE(policy.find("script-src 'self' 'sha256-AAA=' 'sha256-BBB=';"), std::string::npos) << policy;
            EXPECT_TRUE(policy.ends_with("form-action 'none'"));
        }
        EXPECT_EQ(nonces.size(), 5u);
        auto script = serve_app_asset(assets, "/assets/app.js");
        EXPECT_EQ(script.content_type, "text/javascript");
        EXPECT_FALSE(script.content_security_policy);
        EXPECT_EQ(serve_app_asset(assets, "/logo.png").content_type, "image/png");
        EmbeddedAssets empty;
        EXPECT_EQ(serve_app_asset(empty, "/").status, 404);
    }

    TEST(AppContextServing, BuiltFrontEndIsEmbedded)
    {
        auto assets = embedded_assets();
        auto page = serve_app_asset(assets, "/");
        ASSERT_EQ(page.status, 200) << "dist/ was not built before the program";
        EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
        EXPECT_EQ(page.body.find("__PELMOR_STYLE_NONCE__"), std::string::npos);
        for (auto const& file : assets.files)
            EXPECT_TRUE(assets.get(file.path).has_value()) << file.path;
        EXPECT_GE(assets.global_hashes.size(), 1u);
    }

    TEST(AppContextPolicy, HasElevenDirectivesWithFiftySevenSources)
    {
        std::string policy(content_security_policy());
        std::size_t directives = 0, sources = 0;
        std::regex directive(R"(([a-z-]+)((?: [^ ;]+)+)(?:; |$))");
        for (auto it = std::sregex_iterator(policy.begin(), policy.end(), directive); it != std::sregex_iterator();
             ++it) {
            ++directives;
            auto list = (*it)[2].str();
            sources += static_cast<std::size_t>(std::count(list.begin(), list.end(), ' '));
        }
        EXPECT_EQ(directives, 11u);
        EXPECT_EQ(sources, 57u);
    }

    TEST(AppContextRecord, PackageIconAndAccess)
    {
        auto context = generate_context({});
        ASSERT_TRUE(context.has_value()) << context.error().message;
        EXPECT_EQ(context->package_info.version.text(), "0.1.2");
        auto pre = parse_semantic_version("0.1.2-rc.1");
        ASSERT_TRUE(pre.has_value());
        EXPECT_GT(context->package_info.version.compare(*pre), 0);
        EXPECT_FALSE(parse_semantic_version("0.1").has_value());
        EXPECT_FALSE(parse_semantic_version("01.1.2").has_value());
        EXPECT_EQ(context->package_info.description.size(), 47u);
        ASSERT_TRUE(context->default_window_icon);
        auto const& icon = *context->default_window_icon;
        EXPECT_EQ(icon.pixels.size(), std::size_t(icon.width) * icon.height * 4);
        EXPECT_EQ(icon.pixels[0], 0);
        EXPECT_EQ(icon.pixels[3], 255);
        ASSERT_EQ(context->config.windows.size(), 1u);
        EXPECT_FALSE(context->config.windows[0].create);
        EXPECT_FALSE(context->assets.get("/index.html"));

        auto const& access = context->access;
        EXPECT_EQ(access.allow_list.size(), 137u);
        std::size_t entries = 0;
        for (auto const& [key, list] : access.allow_list)
            entries += list.size();
        EXPECT_EQ(entries, 151u);
        auto first_window = access.allow_list.find("plugin:window|activity_name");
        auto last_state = access.allow_list.find("plugin:window-state|save_window_state");
        EXPECT_LT(std::distance(access.allow_list.begin(), last_state),
            std::distance(access.allow_list.begin(), first_window));
    }

    struct AclCase {
        char const* key;
        char const* window;
        bool local;
        bool allowed;
    };

    TEST(AppContextAccess, DecidesByKeyWindowAndOrigin)
    {
        auto context = generate_context({});
        ASSERT_TRUE(context.has_value());
        for (auto c : { AclCase { "plugin:window|set_title", "main", true, true },
                 AclCase { "plugin:window|set_title", "session-abc", true, true },
                 AclCase { "plugin:window|set_title", "session-", true, true },
                 AclCase { "plugin:window|set_title", "settings", true, false },
                 AclCase { "plugin:window|set_title", "session", true, false },
                 AclCase { "plugin:window|set_title", "main", false, false },
                 AclCase { "plugin:autostart|enable", "main", true, false },
                 AclCase { "plugin:process|exit", "main", true, false },
                 AclCase { "plugin:updater|download_and_install", "main", true, false },
                 AclCase { "plugin:window|center", "main", true, false },
                 AclCase { "plugin:window|hide", "session-x", true, false },
                 AclCase { "settings_get", "anything", false, true } }) {
            auto refusal = context->access.refusal(c.key, c.window, c.local);
            EXPECT_EQ(!refusal.has_value(), c.allowed) << c.key << " from " << c.window;
            if (refusal) {
                EXPECT_EQ(*refusal, std::string("Command ") + c.key + " not allowed by ACL");
            }
        }
    }

    class AppContextScope : public ::testing::Test {
    protected:
        test::TempDir root;
        std::filesystem::path home = root / "home";
        test::ScopedEnv home_env { "HOME", home.string() };
        test::ScopedEnv user_profile { "USERPROFILE", std::nullopt };
        test::ScopedEnv app_home { "PELMOR_GUI_HOME", (root / "home" / "Documents" / "apphome").string() };
        test::ScopedEnv cli_home { "PELMOR_HOME", std::nullopt };

        std::filesystem::path file(std::string const& relative)
        {
            test::write_file(home / relative, "x");
            return home / relative;
        }
    };

    TEST_F(AppContextScope, AllowsUserFilesAndDeniesSecrets)
    {
        EXPECT_TRUE(asset_scope_allows(file("Pictures/cat.png")));
        EXPECT_TRUE(asset_scope_allows(file("Documents/apphome/sessions/s/a.png")));
        for (auto const* secret : { ".ssh/id_ed25519", ".aws/credentials", ".gnupg/key", ".config/gh/hosts.yml",
                 ".pelmor/auth.json", ".pelmor/plugins/credentials.json", "Documents/apphome/secrets.json",
                 "Documents/apphome/remote/channel-secrets.json", "Documents/apphome/membership_session.json",
                 "Documents/apphome/accounts/p1/auth.json", "Documents/apphome/agent-home/mcp_credentials.json",
                 "Documents/apphome/agent-home/auth.json" })
            EXPECT_FALSE(asset_scope_allows(file(secret))) << secret;
        EXPECT_FALSE(asset_scope_allows("/usr/lib/os-release"));
        EXPECT_FALSE(asset_scope_allows(""));
    }

    TEST_F(AppContextScope, CanonicalisesBeforeChecking)
    {
        auto secret = file("Documents/apphome/secrets.json");
        // ".." that walks back into the secret file, and a link that points at it.
        EXPECT_FALSE(asset_scope_allows(home / "Pictures" / ".." / "Documents" / "apphome" / "secrets.json"));
        std::filesystem::create_directories(home / "Pictures");
        std::filesystem::create_symlink(secret, home / "Pictures" / "innocent.png");
        EXPECT_FALSE(asset_scope_allows(home / "Pictures" / "innocent.png"));
        std::filesystem::create_symlink(home / ".ssh", home / "Pictures" / "keys");
        file(".ssh/id_rsa");
        EXPECT_FALSE(asset_scope_allows(home / "Pictures" / "keys" / "id_rsa"));
        // A link out of every allowed folder is refused as well.
        std::filesystem::create_symlink("/etc/hostname", home / "Pictures" / "host.txt");
        EXPECT_FALSE(asset_scope_allows(home / "Pictures" / "host.txt"));
    }

} // namespace
} // namespace pelmor
