#include "agent/extensions/marketplace.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;

    TEST(PluginMetaIndex, ManifestsLogosAndMerging)
    {
        test::TempDir cache;
        auto market = cache.path() / "team";
        auto plugins = market / "plugins";
        // The first readable candidate wins: a broken .dovu-plugin manifest falls back to .codex-plugin.
        test::write_file(plugins / "fmt" / ".dovu-plugin" / "plugin.json", "{ broken");
        test::write_file(plugins / "fmt" / ".codex-plugin" / "plugin.json", R"({"name": " Fmt ", "version": "1.0",
            "interface": {"logo": "../assets/logo.png", "shortDescription": "  ", "developerName": "Dev", "websiteURL": "https://w"},
            "description": "long", "author": "  ", "homepage": " ", "repository": {"url": "x"}, "keywords": ["a", 1, " ", " b "],
            "displayName": "top level is not read"})");
        test::write_file(plugins / "fmt" / "assets" / "logo.png", "png");
        // Logo references that leave the plugin folder, or are remote, give nothing; the fixed list still applies.
        auto outside = cache.path() / "secret.png";
        test::write_file(outside, "x");
        test::write_file(plugins / "evil" / "plugin.json", "\xEF\xBB\xBF{\"name\": \"evil\"}");
        test::write_file(plugins / "evil2" / "plugin.json", R"({"logo": "../../../secret.png", "icon": ")" + outside.string()
                + R"(", "interface": {"logo": "https://x/logo.png", "composerIcon": "data:image/png;base64,AA"}})");
        fs::create_directories(plugins / "evil2" / "assets");
        fs::create_symlink(outside, plugins / "evil2" / "assets" / "logo.png");
        test::write_file(plugins / "evil2" / "icon.png", "ok");
        fs::create_directories(plugins / "bare");
        test::write_file(market / "external_plugins" / "FMT" / "plugin.json", R"({"description": "a much longer description"})");
        test::write_file(plugins / "huge" / "plugin.json", "{\"name\": \"" + std::string(plugin_manifest_cap, 'h') + "\"}");
        test::write_file(market / "plugin.json", "{}");
        // A plugin folder that is a link to a folder elsewhere is not taken.
        test::write_file(cache.path() / "elsewhere" / "id_key", "secret");
        fs::create_symlink(cache.path() / "elsewhere", plugins / "linked");

        auto index = scan_marketplace_manifests({ cache.path(), cache.path() / "missing" });
        ASSERT_EQ(index.size(), 5u); // fmt, evil (BOM: unreadable, folder name), evil2, bare, huge
        auto const& fmt = index.at("fmt");
        EXPECT_EQ(fmt.name, "FMT"); // the longer description of the second folder replaced the first
        EXPECT_EQ(fmt.description, "a much longer description");
        auto const& evil2 = index.at("evil2");
        EXPECT_EQ(evil2.logo_path, plugins / "evil2" / "icon.png");
        EXPECT_EQ(index.at("bare").logo_path, std::nullopt);
        EXPECT_EQ(index.at("huge").name, "huge");

        fs::remove_all(market / "external_plugins");
        auto only = scan_marketplace_manifests({ cache.path() }).at("fmt");
        EXPECT_EQ(only.name, "Fmt");
        EXPECT_EQ(only.description, std::nullopt); // a blank shortDescription gives none
        EXPECT_EQ(only.author, "Dev");
        EXPECT_EQ(only.homepage, std::nullopt);
        EXPECT_EQ(only.repository, std::nullopt);
        EXPECT_EQ(only.display_name, std::nullopt);
        EXPECT_EQ(only.keywords, (std::vector<std::string> { "a", "b" }));
        EXPECT_EQ(only.logo_path, plugins / "fmt" / "assets" / "logo.png");
    }

} // namespace
} // namespace pelmor
