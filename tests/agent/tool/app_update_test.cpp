/*
 * Checks how an application update is found, first through the helpers for addresses, manifests,
 * error texts and tags, then through the whole lookup against a loopback site. The lookup test
 * walks the chain of manifest, mirror, releases API and release page by pointing environment
 * variables at paths that answer or fail. Its stages share one site, so content and faults set up
 * earlier still hold later. The last tests cover the answers of the command-line tool's own update
 * check and the signature verdicts read from an inspect report.
 */
#include "agent/tool/app_update.hpp"
#include "agent/tool/cli_update.hpp"
#include "agent/tool/managed_setup.hpp"
#include "agent/tool/workflow_mode.hpp"
#include "cli_mirror_fixture.hpp"
#include "commands/command_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    using json = nlohmann::json;

    TEST(AppUpdateRules, UrlRuleParsesTheHost)
    {
        struct Case {
            std::string url;
            bool allowed;
        };
        for (auto const& c : std::vector<Case> {
                 { "https://pelmor.dev/downloads/gui/latest-gui.json", true },
                 { "http://127.0.0.1:8080/latest-gui.json", true },
                 { "http://localhost/x", true },
                 { "http://LOCALHOST:9/x", true },
                 { "http://[::1]:9/x", true },
                 { "http://localhost.evil/x", false },
                 { "http://127.0.0.1.evil.com/x", false },
                 { "http://localhost@evil.com/x", false },
                 { "http://example.com/x", false },
                 { "HTTPS://pelmor.dev/x", false },
                 { "https://", false },
                 { "", false },
             })
            EXPECT_EQ(update_url_allowed(c.url), c.allowed) << c.url;
    }

    TEST(AppUpdateRules, ManifestReading)
    {
        // The leading v is dropped for the comparison, 1.4.0 against 1.3.9, and put back when the
        // release name is built.
        auto parsed = parse_latest_gui_manifest("1.3.9", json { { "version", "v1.4.0" } });
        ASSERT_TRUE(parsed);
        auto shown = app_update_info_to_json(*parsed);
        EXPECT_EQ(shown["latestVersion"], "1.4.0");
        EXPECT_EQ(shown["updateAvailable"], true);
        EXPECT_EQ(shown["releaseName"], "Pelmor GUI v1.4.0");
        EXPECT_TRUE(shown["publishedAt"].is_null());
        EXPECT_TRUE(shown["downloadUrl"].is_null());
        // Fields without a value stay in the object as null instead of being left out, so the key
        // count is part of the contract.
        EXPECT_EQ(shown.size(), 10u);

        // A version that cannot be compared is not an error; it just offers no update, as does an
        // equal one.
        EXPECT_FALSE(parse_latest_gui_manifest("1.0.0", json { { "version", "nightly" } })->update_available);
        EXPECT_FALSE(parse_latest_gui_manifest("1.4.0", json { { "version", "1.4.0" } })->update_available);
        // A blank version counts as missing, and a root that is not an object gives the same
        // message.
        EXPECT_EQ(parse_latest_gui_manifest("1", json { { "version", "  " } }).error().message,
            "latest-gui.json missing version");
        EXPECT_EQ(parse_latest_gui_manifest("1", json::array()).error().message, "latest-gui.json missing version");

        // Entries that are not text are skipped, so 5 vanishes and the list becomes "a\nb"; a
        // blank line then separates it from the notes. With blank notes the separator goes too.
        auto notes = parse_latest_gui_manifest(
            "1", json { { "version", "2" }, { "notes", "Fixes" }, { "changelog", json::array({ "a", 5, "b" }) } });
        EXPECT_EQ(notes->body, "Fixes\n\na\nb");
        auto blank_notes = parse_latest_gui_manifest(
            "1", json { { "version", "2" }, { "notes", "  " }, { "changelog", json::array({ "a", 5, "b" }) } });
        EXPECT_EQ(blank_notes->body, "a\nb");
        // A value of the wrong type under updatedAt gives no date at all; the usable publishedAt
        // is not tried in its place.
        auto dates = parse_latest_gui_manifest("1", json { { "version", "2" }, { "updatedAt", 5 }, { "publishedAt", "d" } });
        EXPECT_EQ(dates->published_at, std::nullopt);

        auto platforms = parse_latest_gui_manifest("1",
            json { { "version", "2" },
                { "platforms",
                    { { "windows-x86_64", { { "status", "published" }, { "url", "https://x/y/App-Setup.exe" } } },
                        { "macos", { { "status", "beta" }, { "url", "https://x/m" } } },
                        { "linux", { { "url", "https://x/l" } } } } } });
        // The beta entry is left out, while an entry without a status counts as published. JSON
        // objects iterate in key order, which puts linux first, yet the download is taken from the
        // Windows entry, named after the last segment of its address.
        EXPECT_EQ(platforms->asset_names, (std::vector<std::string> { "linux", "windows-x86_64" }));
        EXPECT_EQ(platforms->download_name, "App-Setup.exe");
        // The older layout nests architecture under system, which gives the joined name
        // "windows/x64", and it uses "available" and "exe" where the newer one has "published" and
        // "url".
        auto older = parse_latest_gui_manifest("1",
            json { { "version", "2" },
                { "downloads", { { "windows", { { "x64", { { "status", "available" }, { "exe", "https://x/b.exe" } } } } } } } });
        EXPECT_EQ(older->download_name, "b.exe");
        EXPECT_EQ(older->asset_names, (std::vector<std::string> { "windows/x64" }));
        auto plain_http = parse_latest_gui_manifest("1",
            json { { "version", "2" },
                { "platforms", { { "windows-x86_64", { { "status", "published" }, { "url", "http://x/a.exe" } } } } } });
        // A plain http download address is dropped without failing the manifest.
        EXPECT_EQ(plain_http->download_url, std::nullopt);
    }

    TEST(AppUpdateRules, StatusTextsTagsAndLocations)
    {
        // Status 403 alone does not mean a rate limit; the body has to say so. Otherwise the
        // message of a JSON body is appended, and a body that is not JSON is left out.
        EXPECT_EQ(release_http_error_text(403, "API rate limit exceeded"),
            "GitHub API rate limit (HTTP 403). Unauthenticated limit is 60/hour per IP \u2014 try again later, or open "
            "the release page.");
        EXPECT_EQ(release_http_error_text(403, R"({"message":"Bad credentials"})"),
            "GitHub releases returned HTTP 403: Bad credentials");
        EXPECT_EQ(release_http_error_text(404, "anything"), "GitHub releases returned HTTP 404");
        // The query is cut from the tag, and a last segment such as "latest-build" that is no
        // version gives no tag.
        EXPECT_EQ(release_tag_from_url("https://h/Pelmor/pelmor-gui/releases/tag/v2.0.1?from=latest"), "v2.0.1");
        EXPECT_EQ(release_tag_from_url("https://h/releases/tag/latest-build"), std::nullopt);
        // A location starting with a slash keeps scheme, host and port but replaces both path and
        // query; a full address replaces everything.
        EXPECT_EQ(resolve_location_url("https://127.0.0.1:8443/a/b?q", "/r/releases/tag/v2"),
            "https://127.0.0.1:8443/r/releases/tag/v2");
        EXPECT_EQ(resolve_location_url("https://h/a", "https://o/x"), "https://o/x");
        // Text is trimmed and its case ignored, but the whole word must match: "launching" falls
        // back to validate, as does anything unknown.
        EXPECT_EQ(std::string(workflow_run_mode(" Run ")), "launch");
        EXPECT_EQ(std::string(workflow_run_mode("START")), "launch");
        for (auto text : { "", "  ", "validate", "launching", "go" })
            EXPECT_EQ(std::string(workflow_run_mode(text)), "validate") << text;
    }

    TEST(AppUpdateCheck, SourcesInOrderAgainstALoopbackSite)
    {
        test::TempDir root;
        test::CliMirror site(root.path() / "site");
        ASSERT_TRUE(site.running());
        test::ScopedEnv ca("PELMOR_GUI_HTTP_CA_FILE", site.ca_file());
        // Tokens from the developer's machine are cleared so that they cannot influence the
        // requests.
        test::ScopedEnv token("GITHUB_TOKEN", std::nullopt);
        test::ScopedEnv gh("GH_TOKEN", std::nullopt);
        test::ScopedEnv legacy("DOVU_GUI_LATEST_URL", std::nullopt);
        auto o = site.origin();

        // The manifest answers.
        site.put("m/latest-gui.json", json { { "version", "99.0.0" }, { "notes", "big" } }.dump());
        {
            test::ScopedEnv manifest("PELMOR_GUI_LATEST_URL", o + "/m/latest-gui.json");
            // The later sources point at the loopback site as well, so a failing manifest would
            // not send the test out to the network.
            test::ScopedEnv api("DOVU_APP_RELEASES_URL", o + "/api/latest");
            test::ScopedEnv page("DOVU_APP_RELEASES_HTML_URL", o + "/page/latest");
            AppHandle app;
            // Goes through the command by name instead of calling check_app_update, so the JSON
            // field names are checked along with the lookup.
            auto info = test::call_ok(app, "app_check_update", json::object());
            EXPECT_EQ(info["latestVersion"], "99.0.0");
            EXPECT_EQ(info["updateAvailable"], true);
            EXPECT_EQ(info["body"], "big");
        }
        // Manifest down, mirror unparsable: the releases API answers.
        site.fault("down/latest-gui.json", { { "status", 503 } });
        site.put("api/latest",
            json { { "tag_name", " v98.1.0 " }, { "name", "Big" }, { "html_url", "https://h/r" },
                { "assets",
                    json::array({ { { "name", "App_1_x64-setup.exe" }, { "browser_download_url", "https://h/a" } },
                        { { "name", "latest.json" }, { "browser_download_url", "https://h/b" } } }) } }
                .dump());
        {
            test::ScopedEnv manifest("PELMOR_GUI_LATEST_URL", o + "/down/latest-gui.json");
            // The mirror is given the same failing path as the manifest, so both have to be passed
            // over before the API is asked.
            test::ScopedEnv mirror("PELMOR_GUI_LATEST_MIRROR_URL", o + "/down/latest-gui.json");
            test::ScopedEnv api("DOVU_APP_RELEASES_URL", o + "/api/latest");
            test::ScopedEnv page("DOVU_APP_RELEASES_HTML_URL", o + "/page/latest");
            auto info = check_app_update();
            ASSERT_TRUE(info) << info.error().message;
            // The tag " v98.1.0 " loses its blanks and its v. Both assets are listed, but the
            // installer is the one picked for download.
            EXPECT_EQ(info->latest_version, "98.1.0");
            EXPECT_EQ(info->download_name, "App_1_x64-setup.exe");
            EXPECT_EQ(info->asset_names.size(), 2u);
        }
        // API down too: the release page's redirect gives the tag.
        site.fault("api/down", { { "status", 404 } });
        site.fault("page/latest", { { "redirect", "/Pelmor/pelmor-gui/releases/tag/v2.0.1?from=latest" } });
        {
            test::ScopedEnv manifest("PELMOR_GUI_LATEST_URL", o + "/down/latest-gui.json");
            test::ScopedEnv mirror("PELMOR_GUI_LATEST_MIRROR_URL", o + "/down/latest-gui.json");
            test::ScopedEnv api("DOVU_APP_RELEASES_URL", o + "/api/down");
            test::ScopedEnv page("DOVU_APP_RELEASES_HTML_URL", o + "/page/latest");
            auto info = check_app_update();
            ASSERT_TRUE(info) << info.error().message;
            // The version loses the v while the release name keeps the tag as it stands. The page
            // address is the redirect target resolved against the site, with its query kept.
            EXPECT_EQ(info->latest_version, "2.0.1");
            EXPECT_EQ(info->release_name, "v2.0.1");
            EXPECT_EQ(info->html_url, o + "/Pelmor/pelmor-gui/releases/tag/v2.0.1?from=latest");
        }
        // Everything down: both halves of the error.
        site.fault("page/down", { { "status", 500 } });
        {
            test::ScopedEnv manifest("PELMOR_GUI_LATEST_URL", o + "/down/latest-gui.json");
            test::ScopedEnv mirror("PELMOR_GUI_LATEST_MIRROR_URL", o + "/down/latest-gui.json");
            test::ScopedEnv api("DOVU_APP_RELEASES_URL", o + "/api/down");
            test::ScopedEnv page("DOVU_APP_RELEASES_HTML_URL", o + "/page/down");
            auto info = check_app_update();
            ASSERT_FALSE(info);
            // The API's error comes first and the page's after the bar; the failed manifest and
            // mirror are not mentioned.
            EXPECT_EQ(info.error().message,
                "GitHub releases returned HTTP 404 | update fallback: could not parse latest tag (HTTP 500, url=" + o
                    + "/page/down)");
        }
        // A plain-http look-alike of a loopback name is refused before any request.
        {
            // A refused address ends the whole check with its own message; it is not treated like
            // a source that is down, which would let the next one answer.
            test::ScopedEnv api("DOVU_APP_RELEASES_URL", "http://localhost.evil/api");
            EXPECT_EQ(check_app_update().error().message, "update check URL must be https (or localhost for tests)");
        }
    }

    TEST(CliUpdateRules, AnswersOfTheToolsUpdateCheck)
    {
        EXPECT_EQ(parse_release_channel(" ALPHA "), ReleaseChannel::alpha);
        EXPECT_EQ(parse_release_channel("Beta"), std::nullopt);
        // A leading v makes no difference between versions, but a suffix such as "-beta" does.
        EXPECT_FALSE(cli_versions_differ("v0.2.130", "0.2.130"));
        EXPECT_TRUE(cli_versions_differ("0.2.130-beta", "0.2.130"));
        EXPECT_EQ(strip_cli_name_prefix("  Pelmor CLI 0.2.1 (abc) "), "0.2.1 (abc)");
        // The full stop ending the sentence is not part of the version. The next case holds a
        // version too, but its wording is not recognised, so nothing is returned.
        EXPECT_EQ(parse_update_output_lines("Updating…\nInstalled version 0.2.131."), "0.2.131");
        EXPECT_EQ(parse_update_output_lines("now at v0.2.131"), std::nullopt);
        EXPECT_EQ(json_first_text(json { { "currentVersion", 120 } }, { "currentVersion" }), "120");
        // Text reading "null" after trimming counts as absent, so the search goes on to the next
        // key; a number, as in the case before, is turned into text.
        EXPECT_EQ(json_first_text(json { { "a", " null " }, { "b", "x" } }, { "a", "b" }), "x");
    }

    TEST(ManagedSetupRules, InspectReportVerdicts)
    {
        struct Case {
            std::string name;
            json report;
            // No value means the report gives no verdict, which is kept apart from false, a
            // signature reported as not verified.
            std::optional<bool> verified;
            std::optional<std::string> source;
        };
        // The permissions section outranks the signatures section and is reported as "inspect". A
        // bare "verified" under managedConfig or doctor is ignored, since doctor counts only with
        // the explicit signature key. A text "true" is no boolean, so the other spelling of the
        // key is tried and its false is taken.
        for (auto const& c : std::vector<Case> {
                 { "permissions wins",
                     { { "permissions", { { "signatureVerified", true } } },
                         { "signatures", { { "verified", false } } } },
                     true, "inspect" },
                 { "plain verified only in signature sections",
                     { { "managedConfig", { { "verified", true } } }, { "doctor", { { "verified", true } } } },
                     std::nullopt, std::nullopt },
                 { "doctor", { { "doctor", { { "signatureVerified", false } } } }, false, "doctor" },
                 { "text skipped",
                     { { "permissions", { { "signatureVerified", "true" }, { "signature_verified", false } } } }, false,
                     "inspect" },
                 { "array", json::array({ 1 }), std::nullopt, std::nullopt },
             }) {
            // Made anew for each case because the reader fills in the object it is given; a value
            // left from the case before could hide a field that was not set.
            ManagedSetupStatus status;
            read_inspect_report(c.report, status);
            EXPECT_EQ(status.signature_verified, c.verified) << c.name;
            EXPECT_EQ(status.signature_verify_source, c.source) << c.name;
        }
        ManagedSetupStatus status;
        // The same strictness holds for the other fields: a text "true" does not switch the flag
        // on, and a blank path counts as none.
        read_inspect_report(
            { { "permissions", { { "managedSettingsActive", "true" }, { "managedSettingsPath", "  " } } } }, status);
        EXPECT_EQ(status.managed_settings_active, std::nullopt);
        EXPECT_EQ(status.managed_settings_path, std::nullopt);
    }

} // namespace
} // namespace pelmor
