/*
 * Tests for reading plugin manifests into an index of names, texts and logo paths, and for handing
 * those logos out. Temporary folders are filled with well-formed, broken, oversized and linked
 * plugins; then scan_marketplace_manifests reads whole marketplaces, or
 * read_installed_plugin_folder a single plugin. A recurring rule is that a logo has to lie inside
 * its own plugin folder, whether the reference climbs out, is absolute or passes through a link.
 * The last test follows one logo path from the index through a running media server, which asks
 * for its token.
 */
#include "agent/extensions/marketplace.hpp"
#include "core/executors.hpp"
#include "media/media_server.hpp"
#include "media/media_test_home.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>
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
        // The logo reference is resolved from the manifest's own folder, so "../assets/logo.png"
        // lands in the plugin's assets folder. The blank and wrongly typed values are there for
        // the checks on the second scan below.
        test::write_file(plugins / "fmt" / ".codex-plugin" / "plugin.json", R"({"name": " Fmt ", "version": "1.0",
            "interface": {"logo": "../assets/logo.png", "shortDescription": "  ", "developerName": "Dev", "websiteURL": "https://w"},
            "description": "long", "author": "  ", "homepage": " ", "repository": {"url": "x"}, "keywords": ["a", 1, " ", " b "],
            "displayName": "top level is not read"})");
        test::write_file(plugins / "fmt" / "assets" / "logo.png", "png");
        // Logo references that leave the plugin folder, or are remote, give nothing; the fixed list still applies.
        auto outside = cache.path() / "secret.png";
        // The file really exists where "../../../secret.png" leads from plugins/evil2: up past
        // plugins and team into the cache folder. A missing logo therefore cannot be put down to a
        // missing file.
        test::write_file(outside, "x");
        test::write_file(plugins / "evil" / "plugin.json", "\xEF\xBB\xBF{\"name\": \"evil\"}");
        test::write_file(plugins / "evil2" / "plugin.json", R"({"logo": "../../../secret.png", "icon": ")" + outside.string()
                + R"(", "interface": {"logo": "https://x/logo.png", "composerIcon": "data:image/png;base64,AA"}})");
        fs::create_directories(plugins / "evil2" / "assets");
        // The link bears a name from the fixed list but leads outside, so it has to be passed over
        // too. That leaves icon.png as the answer.
        fs::create_symlink(outside, plugins / "evil2" / "assets" / "logo.png");
        test::write_file(plugins / "evil2" / "icon.png", "ok");
        fs::create_directories(plugins / "bare");
        // The folder differs from "fmt" just in case, and both end up under the one key "fmt".
        // Having no name of its own, this manifest takes the folder's, "FMT".
        test::write_file(market / "external_plugins" / "FMT" / "plugin.json", R"({"description": "a much longer description"})");
        // The filler alone is as long as the cap, and the JSON around it adds 12 characters, so
        // the file is over the limit. It is then not read and the folder name stands in.
        test::write_file(plugins / "huge" / "plugin.json", "{\"name\": \"" + std::string(plugin_manifest_cap, 'h') + "\"}");
        // A manifest at the top of the marketplace does not make the marketplace a plugin; the
        // count of 5 below would be off if it did.
        test::write_file(market / "plugin.json", "{}");
        // A plugin folder that is a link to a folder elsewhere is not taken.
        test::write_file(cache.path() / "elsewhere" / "id_key", "secret");
        fs::create_symlink(cache.path() / "elsewhere", plugins / "linked");

        // The second folder does not exist, and the scan goes on without it.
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
        // This has to be a copy: the index is a temporary that is gone after the statement, so a
        // reference into it would dangle.
        auto only = scan_marketplace_manifests({ cache.path() }).at("fmt");
        EXPECT_EQ(only.name, "Fmt");
        // The top-level description "long" is not used in its place either.
        EXPECT_EQ(only.description, std::nullopt); // a blank shortDescription gives none
        // The author is blank, so developerName fills in. The blank homepage below gets no such
        // substitute from websiteURL.
        EXPECT_EQ(only.author, "Dev");
        EXPECT_EQ(only.homepage, std::nullopt);
        EXPECT_EQ(only.repository, std::nullopt);
        EXPECT_EQ(only.display_name, std::nullopt);
        // The number and the blank entry are dropped, and " b " is trimmed.
        EXPECT_EQ(only.keywords, (std::vector<std::string> { "a", "b" }));
        EXPECT_EQ(only.logo_path, plugins / "fmt" / "assets" / "logo.png");
    }

    TEST(PluginMetaIndex, AnInstalledFolderGivesItsLogoAndTextsButNotThroughALink)
    {
        test::TempDir home;
        auto folder = home.path() / "plugins" / "notes-0123abcdef";
        test::write_file(folder / ".dovu-plugin" / "plugin.json",
            R"({"name": "notes", "interface": {"displayName": "Notes", "shortDescription": "Keeps notes", "category": "Productivity",
                "logo": "../assets/notes.svg"}})");
        test::write_file(folder / "assets" / "notes.svg", "<svg/>");
        auto face = read_installed_plugin_folder(folder);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->display_name, "Notes");
        EXPECT_EQ(face->description, "Keeps notes");
        EXPECT_EQ(face->category, "Productivity");
        EXPECT_EQ(face->logo_path, folder / "assets" / "notes.svg");

        // A logo that is a link out of the folder is not offered; a folder given as a link, a
        // file or nothing gives nothing at all.
        fs::remove(folder / "assets" / "notes.svg");
        test::write_file(home.path() / "private.svg", "<svg/>");
        // The link takes the name the manifest already gives, so the manifest stays as it was and
        // just the nature of the file changes.
        fs::create_symlink(home.path() / "private.svg", folder / "assets" / "notes.svg");
        // The folder itself is still accepted; the logo alone is missing from the result.
        EXPECT_EQ(read_installed_plugin_folder(folder)->logo_path, std::nullopt);
        fs::create_symlink(folder, home.path() / "linked");
        EXPECT_FALSE(read_installed_plugin_folder(home.path() / "linked"));
        EXPECT_FALSE(read_installed_plugin_folder(folder / ".dovu-plugin" / "plugin.json"));
        EXPECT_FALSE(read_installed_plugin_folder(home.path() / "missing"));
        // The relative path names the same existing folder as before, so its form alone is the
        // reason for the refusal.
        EXPECT_FALSE(read_installed_plugin_folder(fs::relative(folder)));
    }

    // The logos the index names are what the page asks the media server for, with its token; a
    // logo that leads out of its plugin folder never gets that far.
    TEST(PluginMetaIndex, TheMediaServerServesTheLogosTheIndexNames)
    {
        test::MediaHome home;
        // The path has to match what marketplace_cache_folders gives for this home, or the scan
        // below finds neither plugin.
        auto plugins = home.dir / "app" / "agent-home" / "marketplace-cache" / "team" / "plugins";
        test::write_file(plugins / "lint" / "plugin.json", R"({"name": "lint", "logo": "assets/logo.png"})");
        test::write_file(plugins / "lint" / "assets" / "logo.png", "\x89PNG lint");
        test::write_file(home.dir / "app" / "agent-home" / "auth.json", "{\"token\": \"secret\"}");
        // Four steps up from plugins/sly lead to agent-home, where auth.json was just written, so
        // the reference points at a real file.
        test::write_file(plugins / "sly" / "plugin.json", R"({"name": "sly", "logo": "../../../../auth.json"})");
        // Called once the test home and its files are in place, and before the server that hands
        // out the files is started.
        compute_allowed_roots();
        auto index = scan_marketplace_manifests(marketplace_cache_folders());
        ASSERT_TRUE(index.at("lint").logo_path);
        EXPECT_FALSE(index.at("sly").logo_path);

        auto server = media::launch_media_server(runtime_executor());
        ASSERT_TRUE(server) << server.error().message;
        auto const& base = (*server)->base_url();
        // The port is what follows the last colon of the base address.
        auto port = static_cast<unsigned short>(std::stoi(base.substr(base.rfind(':') + 1)));
        std::string encoded;
        // The bytes are taken as unsigned because std::isalnum is undefined for negative values.
        // Anything outside the plain set is percent-encoded, a space as %20 for instance.
        for (unsigned char c : index.at("lint").logo_path->string())
            encoded += std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
        auto ask = [&](std::string const& token) {
            return test::http_exchange(port,
                "GET /v1/media?t=" + token + "&p=" + encoded
                    + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        };
        auto served = ask((*server)->token());
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body, "\x89PNG lint");
        EXPECT_EQ(served.header("content-type"), "image/png");
        // Path and request are the same as before, so the token alone makes the difference.
        EXPECT_EQ(ask("wrong-token").status, 401);
    }

} // namespace
} // namespace pelmor
