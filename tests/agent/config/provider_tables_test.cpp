/*
 * Tests the code that reads and edits provider tables in the agent's config.toml. The plain tests
 * call text functions directly: decoding, line-based reading, table edits and URL rules. The
 * ProviderHome tests go through the functions that load and rewrite the real file, inside a
 * temporary home set through environment variables. Because the edits work on lines, many checks
 * compare exact bytes, and toml++ parses the results as a second opinion on their syntax. The jobs
 * also share the app settings and a cached copy of the secrets, so a test that writes secrets.json
 * by hand must clear that cache before it lists.
 */
#include "agent/config/provider_config.hpp"
#include "agent/config/provider_tables.hpp"
#include "agent/config/providers.hpp"

#include "foundation/secrets/secret_store.hpp"
#include "foundation/settings/settings.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sys/stat.h>

#include <thread>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::read_file;
    using test::write_file;

    // Puts both application homes and HOME under one temporary directory. The member order
    // matters: root comes first because the variables below are built from its path, and C++
    // destroys members in reverse, so the environment is restored before root goes. The bus
    // address names a socket path that should not exist, which keeps a D-Bus service of the
    // developer's desktop out of the tests.
    struct ProviderHome : ::testing::Test {
        test::TempDir root;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (root / "app").string() };
        test::ScopedEnv cli_home { "PELMOR_HOME", (root / "cli").string() };
        test::ScopedEnv user_home { "HOME", (root / "user").string() };
        test::ScopedEnv profile { "USERPROFILE", std::nullopt };
        test::ScopedEnv bus { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus" };

        // The secrets cache outlives a single test, so it is emptied at both ends. This body runs
        // after the members are built, and the destructor body runs before they are destroyed, so
        // both clears happen while the environment still points into root.
        ProviderHome() { clear_secrets_cache(); }
        ~ProviderHome() override { clear_secrets_cache(); }

        // The agent home lies inside the directory named by PELMOR_GUI_HOME, not the one named by
        // PELMOR_HOME.
        fs::path config_file() const { return root / "app" / "agent-home" / "config.toml"; }
        void put(std::string const& text) const { write_file(config_file(), text); }
        std::string text() const { return read_file(config_file()); }

        // Smallest input that a new provider is accepted with. The default URL has no "/v1", so
        // tests can see it being added, and KeysStayOutOfTheViewAndTheLog searches for the
        // beginning of this key; change the two together.
        static CustomProviderInput input(std::string id, std::string url = "https://api.example.com")
        {
            CustomProviderInput in;
            in.id = std::move(id);
            in.base_url = std::move(url);
            in.api_key = "sk-secret-1234";
            return in;
        }
    };

    // Every file the editors write must still be TOML.
    void expect_toml(std::string const& text)
    {
        // The parsed document is dropped, as only the exception matters. ADD_FAILURE does not end
        // the test, so a caller goes on to its own checks after the offending text has been
        // printed.
        try {
            (void)toml::parse(text);
        } catch (std::exception const& error) {
            ADD_FAILURE() << "not TOML: " << error.what() << "\n" << text;
        }
    }

    TEST(ProviderReader, ValueDecodingAndIds)
    {
        struct Row {
            std::string raw, decoded;
        };
        // Single quotes keep a backslash as it is, while double quotes decode escapes. An escape
        // TOML does not know loses its quotes but keeps the backslash, and a value with a comment
        // after it is not one quoted string, so it comes back whole, quotes included.
        for (auto const& row : std::vector<Row> { { "  'a\\nb'  ", "a\\nb" }, { R"("a\u00e9\"b")", "a\u00e9\"b" },
                 { R"("bad \q")", "bad \\q" }, { "42", "42" }, { R"("x" # note)", R"("x" # note)" }, { "\"\"", "" } })
            EXPECT_EQ(unquote_toml_key(row.raw), row.decoded) << row.raw;

        struct IdRow {
            std::string raw;
            std::optional<std::string> id;
        };
        // The id is trimmed and lowercased, runs of other characters become one dash, and dashes
        // at the ends go. " Work Proxy/1 " gives "work-proxy-1"; the two UTF-8 bytes of the
        // accented letter in the ninth-from-plain spelling give one dash, "d-ep". An underscore is
        // allowed inside an id but not as its first character.
        for (auto const& row : std::vector<IdRow> { { "  My Relay ", "my-relay" }, { "GPT.4_x", "gpt.4_x" },
                 { "--a--", "a" }, { " Work Proxy/1 ", "work-proxy-1" }, { "_x", std::nullopt }, { "***", std::nullopt },
                 { "---", std::nullopt }, { "Dëep", "d-ep" }, { "a\x7f", "a" } }) {
            auto id = validate_provider_id(row.raw);
            // The fallback text makes an unexpected refusal show up as an ordinary mismatch for
            // that row.
            if (row.id)
                EXPECT_EQ(id.value_or("<error>"), *row.id) << row.raw;
            else
                EXPECT_EQ(id.error().message, "provider id must start with a letter or digit") << row.raw;
        }
        // Blanks and trailing slashes are cut before "/models" is added. A path that already ends
        // in it, in upper or lower case, is left alone, and an address of slashes alone counts as
        // missing.
        EXPECT_EQ(models_endpoint_url(" https://x/v1/ ").value(), "https://x/v1/models");
        EXPECT_EQ(models_endpoint_url("https://x/v1/MODELS/").value(), "https://x/v1/MODELS");
        EXPECT_EQ(models_endpoint_url("  // ").error().message, "base_url is required");
    }

    TEST(ProviderReader, LineModelEdgeCases)
    {
        // One text holds many oddities at once: a byte order mark, mixed line ends, a quoted key,
        // a commented header, a repeated table and a header inside a multi-line string. The checks
        // below take them in turn.
        std::string const text = "\xEF\xBB\xBF[models]\r\n"
                                 "defaults_extra = \"x\"\r\n"
                                 "default = \"a\"\r\n"
                                 "[model.a]\r\n"
                                 "base_url = \"https://a/v1\"\r\n"
                                 "api_key = \"  \"\r\n"
                                 "api_backend = \"Responses\"\r\n"
                                 "app_base_url_full_path = \"YES\"\r\n"
                                 "\"model\" = \"quoted-key-ignored\"\r\n"
                                 "name = \"A\" # trailing\r\n"
                                 "context_window = 0\r\n"
                                 "app_models = '[{\"id\":\" m \",\"name\":\"\"},{\"id\":\"m\",\"name\":\"dup\"}]'\r\n"
                                 "app_efforts = '[{\"id\":\"lo\",\"isDefault\":true},{\"id\":\"hi\",\"isDefault\":true}]'\r\n"
                                 "[model.\"gpt.4\"]\n"
                                 "base_url = 'https://g'\n"
                                 "model = \"\"\n"
                                 "[model.b] # commented header\n"
                                 "base_url = \"https://b\"\n"
                                 "[model.nobase]\n"
                                 "api_key = \"k\"\n"
                                 "[model.a]\n"
                                 "base_url = \"https://a2\"\n"
                                 "description = \"\"\"\n"
                                 "[model.inside_a_string]\n"
                                 "base_url = \"https://fake\"\n"
                                 "\"\"\"\n";
        auto config = provider_config_from_text(text);
        // "defaults_extra" begins with default but is longer: the scan ends, so no default
        // (the byte order mark does not hide the [models] header: the scan got that far).
        EXPECT_FALSE(config.default_model);
        // The same mark and header with the default directly below them: now the value is found,
        // so the missing default above comes from the longer key and not from the mark.
        EXPECT_EQ(read_models_default("\xEF\xBB\xBF[models]\r\ndefault = \"x\"\r\n"), "x");
        EXPECT_EQ(config.active_source, "official");
        // The table "nobase" is left out for want of a base_url, and "b" because a comment after
        // its header keeps the line from being read as a header. The reader does not follow
        // multi-line strings, which is why the header inside the description counts.
        ASSERT_EQ(config.providers.size(), 4u); // a, gpt.4, a again, and the multi-line string's "table"
        auto const& a = config.providers[0];
        EXPECT_EQ(a.id, "a");
        // The quoted "model" key is not recognised, so the model falls back to the table's id.
        EXPECT_EQ(a.model, "a");
        // The comment after the value keeps it from being unquoted, so the raw text is the name.
        EXPECT_EQ(a.name, "\"A\" # trailing");
        // A key made of blanks counts as no key.
        EXPECT_FALSE(a.has_api_key);
        // Backend names are matched in their exact case, so "Responses" gives the default backend,
        // whereas the "YES" of the next check is accepted as true.
        EXPECT_EQ(a.api_backend, "chat_completions");
        EXPECT_TRUE(a.base_url_full_path);
        // A window of 0 means that none is set.
        EXPECT_FALSE(a.context_window);
        // Ids are trimmed before duplicates are dropped: " m " and "m" are one model, the first
        // entry wins, and its empty name is replaced by the id.
        EXPECT_EQ(a.models, (std::vector<ProviderModelEntry> { { "m", "m" } }));
        // Two efforts claim to be the default; the first keeps the flag and the second loses it.
        EXPECT_EQ(a.efforts, (std::vector<ProviderEffortEntry> { { "lo", "lo", true }, { "hi", "hi", false } }));
        EXPECT_EQ(config.providers[1].id, "gpt.4");
        // An explicit empty model stays empty. The fallback to the id applies to a missing key, as
        // in the first table, and with no model there is no model list either.
        EXPECT_EQ(config.providers[1].model, "");
        EXPECT_TRUE(config.providers[1].models.empty());
        EXPECT_EQ(config.providers[2].base_url, "https://a2");

        auto json = provider_config_json(config);
        // The two kinds of absence differ in the JSON: a missing window has no key at all, while
        // the default model and active provider are present as null.
        EXPECT_FALSE(json["providers"][0].contains("contextWindow"));
        EXPECT_EQ(json["defaultModel"], nullptr);
        EXPECT_EQ(json["activeProviderId"], nullptr);

        // The default is matched by id, so both tables of a repeated id carry the flag.
        auto both = provider_config_from_text("[models]\ndefault = \"a\"\n[model.a]\nbase_url = \"x\"\n[model.a]\nbase_url = \"y\"\n");
        EXPECT_EQ(both.active_source, "custom");
        EXPECT_TRUE(both.providers[0].is_default && both.providers[1].is_default);
        // A default that names a table without base_url does not make a custom route, since that
        // table is not a provider.
        EXPECT_EQ(provider_config_from_text("[models]\ndefault = \"nobase\"\n[model.nobase]\nmodel = \"m\"\n").active_source,
            "official");
    }

    TEST_F(ProviderHome, LoadingWithoutAFileAndTheQuotedNumberRepair)
    {
        // A missing file is an empty configuration, not an error. Loading creates the directory
        // but leaves the file unwritten.
        auto config = load_provider_config();
        ASSERT_TRUE(config);
        EXPECT_TRUE(config->providers.empty());
        EXPECT_TRUE(fs::is_directory(root / "app" / "agent-home"));
        EXPECT_FALSE(fs::exists(config_file()));
        EXPECT_EQ(config->config_path, config_file().string());

        // The repair removes the quotes and nothing else: indentation and the plus sign stay, and
        // single quotes and tables other than [model.*] are covered too.
        put("[model.a]\nbase_url = \"https://a\"\n  context_window = \"+128000\"\n[other]\ncontext_window = '0'\n");
        test::LogCapture log("info");
        config = load_provider_config();
        EXPECT_EQ(text(), "[model.a]\nbase_url = \"https://a\"\n  context_window = +128000\n[other]\ncontext_window = 0\n");
        expect_toml(text());
        // The sign left in the file is accepted when the number is read, so +128000 gives 128000.
        EXPECT_EQ(config->providers[0].context_window, 128000u);
        EXPECT_EQ(log.matching("repaired quoted integer fields").size(), 1u);
        (void)load_provider_config();
        // The count stays at one because the second load finds no quoted number left to repair.
        EXPECT_EQ(log.matching("repaired quoted integer fields").size(), 1u);
        // A file written with CR LF keeps its line ends: only the repaired line changes.
        put("[model.a]\r\nbase_url = \"https://a\"\r\ncontext_window = \"100\"\r\n[ui]\r\nx = 1\r\n");
        (void)load_provider_config();
        EXPECT_EQ(text(), "[model.a]\r\nbase_url = \"https://a\"\r\ncontext_window = 100\r\n[ui]\r\nx = 1\r\n");

        // Not UTF-8: read as empty, never rewritten.
        std::string const broken = "[model.a]\nbase_url = \"https://a\"\ncontext_window = \"5\"\nname = \"\xff\"\n";
        // The byte 0xFF cannot occur in UTF-8. The quoted window would otherwise be repaired, so
        // unchanged bytes show that the repair was skipped as well.
        put(broken);
        config = load_provider_config();
        EXPECT_TRUE(config->providers.empty());
        EXPECT_EQ(text(), broken);
    }

    TEST(ProviderEditors, SetDefaultRemoveAppendRewrite)
    {
        struct Row {
            std::string before, after;
        };
        // A text without [models] gets the table at its end, after surplus blank lines are cut. In
        // an existing table the new line follows the last entry, before the blank line. A replaced
        // line loses its indentation but keeps its own line end, and a last line without a newline
        // does not gain one.
        for (auto const& row : std::vector<Row> {
                 { "", "[models]\ndefault = \"p\"\n" },
                 { "[ui]\nx = 1\n\n\n", "[ui]\nx = 1\n[models]\ndefault = \"p\"\n" },
                 { "[models]\nmax_retries = 3\n\n[ui]\n", "[models]\nmax_retries = 3\ndefault = \"p\"\n\n[ui]\n" },
                 { "[models]\n  default = \"old\"\r\nx = 1\n", "[models]\ndefault = \"p\"\r\nx = 1\n" },
                 { "[models]\n", "[models]\ndefault = \"p\"\n" },
                 { "\xEF\xBB\xBF[models]\ndefault=\"o\"", "\xEF\xBB\xBF[models]\ndefault = \"p\"" },
             })
            EXPECT_EQ(set_models_default(row.before, "p"), row.after) << row.before;

        // The table p ends at the next header, so its comment goes with it. The four blank lines
        // before it shrink to two, and the one CR LF comes out as LF in this mostly LF text.
        std::string const text = "# head\n[a]\nx = 1\n\n\n\n\n[model.p]\nbase_url = \"u\"\n# note\n\n[b]\ny = 2\r\n";
        EXPECT_EQ(remove_model_table(text, "p"), "# head\n[a]\nx = 1\n\n\n[b]\ny = 2\n");
        // With no such table the text is returned untouched, surplus blank lines and CR included.
        EXPECT_EQ(remove_model_table(text, "absent"), text);

        // Each pair takes a different way through the writer: the empty name is left out, "+12"
        // becomes the bare integer 12, "Yes" becomes true, and the tab and the 0x7F byte are
        // escaped.
        TablePairs const pairs { { "model", "m" }, { "base_url", "https://u" }, { "name", "" },
            { "context_window", "+12" }, { "app_base_url_full_path", "Yes" }, { "odd", "tab\there\x7f" } };
        // The id is quoted because of its dot; a bare gpt.4 would mean a table "4" inside a table
        // "gpt". Reading the result back must give the id without quotes.
        EXPECT_EQ(append_model_table("[a]\nx = 1\n\n\n", "gpt.4", pairs),
            "[a]\nx = 1\n\n[model.\"gpt.4\"]\nmodel = \"m\"\nbase_url = \"https://u\"\ncontext_window = 12\n"
            "app_base_url_full_path = true\nodd = \"tab\\there\\u007f\"\n");
        expect_toml(append_model_table("", "gpt.4", pairs));
        EXPECT_EQ(parse_model_tables(append_model_table("", "gpt.4", pairs))[0].id, "gpt.4");

        // The keys start out in the wrong order on purpose. A rewrite puts the known ones first in
        // a fixed order and unknown ones such as z_extra after them, and passing no upstream URL
        // drops the stored app_upstream_base_url.
        auto rewritten = rewrite_provider_base_url(
            "[model.p]\nz_extra = \"z\"\nenv_key = \"E\"\nmodel = \"m\"\napp_upstream_base_url = \"old\"\n", "p", "https://new",
            std::nullopt);
        EXPECT_EQ(rewritten.value(),
            "[model.p]\nmodel = \"m\"\nbase_url = \"https://new\"\nenv_key = \"E\"\nz_extra = \"z\"\n");
        EXPECT_EQ(rewrite_provider_base_url("", "p", "x", std::nullopt).error().message, "provider `p` not found");
    }

    // A file written on Windows (CR LF throughout): setting the default or removing a table
    // leaves CR LF on every line and the other tables' bytes as they were.
    TEST(ProviderEditors, ACrlfFileKeepsItsLineEnds)
    {
        // This block must be found as one piece in each edited text, which shows that its bytes
        // were neither changed nor split by an insertion.
        std::string const untouched = "[model.b]\r\nbase_url = \"https://b/v1\"\r\n";
        std::string const text = "[models]\r\ndefault = \"a\"\r\n\r\n[model.a]\r\nbase_url = \"https://a/v1\"\r\n\r\n"
            + untouched;
        auto crlf_throughout = [](std::string const& edited) {
            for (std::size_t at = edited.find('\n'); at != std::string::npos; at = edited.find('\n', at + 1))
                if (edited[at - 1] != '\r')
                    return false;
            return true;
        };
        // Tables and lines added to such a file come in CR LF too: a new table, a default set in
        // a [models] table without one, and a [models] table of its own.
        std::string const no_default = "[models]\r\nmax_retries = 2\r\n\r\n" + untouched;
        TablePairs const pairs { { "model", "m" }, { "base_url", "https://c/v1" } };
        // The six edits cover replacing, removing, appending, inserting a line, adding a [models]
        // table and rewriting a table. A refused rewrite turns into an empty text, which then
        // fails the search for the untouched block.
        for (auto const& edited : { set_models_default(text, "b"), remove_model_table(text, "a"),
                 append_model_table(text, "c", pairs), set_models_default(no_default, "b"),
                 set_models_default(untouched, "b"),
                 rewrite_provider_base_url(text, "a", "https://a2/v1", std::nullopt).value_or("") }) {
            // For the edits that start from `text`, this catches an editor that hands its input
            // back, which the other checks would accept.
            EXPECT_NE(edited, text);
            EXPECT_NE(edited.find(untouched), std::string::npos) << edited;
            EXPECT_TRUE(crlf_throughout(edited)) << edited;
            expect_toml(edited);
        }
    }

    TEST(ProviderEditors, RelayUrlRules)
    {
        struct Row {
            std::string url, backend;
            bool full;
            std::string out;
        };
        // Trailing slashes go first. For chat_completions "/v1" is then added unless the path
        // already ends in it, in either case, or in an endpoint such as /chat/completions;
        // "/v1beta" is a different ending and does get it. The full-path flag limits the work to
        // trimming, and nothing but slashes gives an empty text.
        for (auto const& row : std::vector<Row> { { " https://h/ ", "chat_completions", false, "https://h/v1" },
                 { "https://h/V1/", "chat_completions", false, "https://h/V1" },
                 { "https://h/v1beta", "chat_completions", false, "https://h/v1beta/v1" },
                 { "https://h/x/chat/completions", "chat_completions", false, "https://h/x/chat/completions" },
                 { "https://h/messages", "responses", false, "https://h/messages" },
                 { "https://h", "other", false, "https://h" }, { "https://h//", "", true, "https://h" },
                 { " // ", "chat_completions", false, "" } })
            EXPECT_EQ(normalize_provider_base_url(row.url, row.backend, row.full), row.out) << row.url;
        EXPECT_TRUE(is_local_relay_url("https://foreign/localhost/r/x"));
        // A loopback address alone does not make a relay URL; the "/r/" part that relay_url_for
        // writes is missing here.
        EXPECT_FALSE(is_local_relay_url("http://127.0.0.1:5/v1"));
        // Blanks and slashes around the id are removed, so the path has no doubled slash.
        EXPECT_EQ(relay_url_for(4000, " /id/ "), "http://127.0.0.1:4000/r/id/v1");
    }

    TEST_F(ProviderHome, UpsertWritesOneTableAndLeavesTheRestByteIdentical)
    {
        // A file with a comment, odd spacing and a foreign provider table, all of which the upsert
        // has to leave alone.
        std::string const kept = "# my settings\r\n[ui]\r\ntheme = \"dark\"  # keep\r\n\r\n[model.other]\r\n"
                                 "base_url = \"https://o/v1\"\r\napi_key = \"sk-o\"\r\n";
        put(kept);
        auto in = input(" Deep Seek ");
        // This model is not in the list below, so the table is written with the first listed model
        // instead. The list itself shrinks to one entry, as its two ids are equal once trimmed.
        in.model = "deepseek-chat";
        in.models = std::vector<ProviderModelEntry> { { "deepseek-reasoner", "" }, { " deepseek-reasoner ", "x" } };
        in.context_window = 64000;
        in.set_as_default = true;
        write_file(root / "app" / "agent-home" / "auth.json", "{}");
        auto config = upsert_custom_provider(in);
        ASSERT_TRUE(config) << config.error().message;
        auto written = text();
        // The comparison stops before the last CR LF, so that the next check can cover the whole
        // seam between old and new text.
        EXPECT_TRUE(written.starts_with(kept.substr(0, kept.size() - 2))) << written;
        // The file is written with CR LF: the new tables are too.
        EXPECT_EQ(written.substr(kept.size() - 2),
            "\r\n\r\n[model.deep-seek]\r\nmodel = \"deepseek-reasoner\"\r\nbase_url = \"https://api.example.com/v1\"\r\n"
            "name = \"deep-seek\"\r\napi_key = \"sk-secret-1234\"\r\napi_backend = \"chat_completions\"\r\n"
            "app_models = \"[{\\\"id\\\":\\\"deepseek-reasoner\\\",\\\"name\\\":\\\"deepseek-reasoner\\\"}]\"\r\n"
            "context_window = 64000\r\n[models]\r\ndefault = \"deep-seek\"\r\n");
        expect_toml(written);
        EXPECT_EQ(config->active_provider_id, "deep-seek");
        // Making a custom provider the default also clears the signed-in credentials placed there
        // above.
        EXPECT_FALSE(fs::exists(root / "app" / "agent-home" / "auth.json"));
        struct stat info { };
        ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
        // The file holds API keys, so neither the group nor others may have a permission on it.
        EXPECT_EQ(info.st_mode & 077, 0u);

        // Editing keeps the stored key, models and window when they are not given; the
        // replaced table moves to the end and unknown keys go.
        put(text() + "\n[model.deep-seek.sub]\nx = 1\n");
        // Carries just the id and the URL; without a key the stored one has to be carried over.
        auto edit = input("deep-seek");
        edit.api_key.reset();
        auto again = upsert_custom_provider(edit);
        EXPECT_FALSE(again); // a sub-table the line editor cannot move: refused, file unchanged
        // Back to the text without the sub-table, so the same edit now has a table it can move.
        put(written);
        again = upsert_custom_provider(edit);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_TRUE(text().ends_with("context_window = 64000\r\n"));
        // The key was not part of the edit, so it can only have come from the old table.
        EXPECT_NE(text().find("api_key = \"sk-secret-1234\""), std::string::npos);
        expect_toml(text());
    }

    TEST_F(ProviderHome, UpsertRefusals)
    {
        // The existing provider serves the rows that need a taken id: creating it again, and
        // editing it with a blank key.
        put("[model.taken]\nbase_url = \"https://t\"\napi_key = \"k\"\n");
        struct Row {
            std::function<void(CustomProviderInput&)> change;
            std::string error;
        };
        // Each row spoils an input that would otherwise be accepted. A missing key is refused for
        // "fresh" because nothing is stored for it; a blank key is refused even for "taken", so it
        // does not mean "keep the stored one". The scheme is compared in lower case only, and the
        // window is 2^63, one above the largest signed value.
        std::vector<Row> const rows {
            { [](auto& in) { in.id = "_x"; }, "provider id must start with a letter or digit" },
            { [](auto& in) { in.base_url = " / "; }, "base_url is required" },
            { [](auto& in) { in.base_url = "ftp://x"; }, "base_url must start with http:// or https://" },
            { [](auto& in) { in.base_url = "HTTPS://x"; }, "base_url must start with http:// or https://" },
            { [](auto& in) { in.id = "taken"; in.create_only = true; }, "provider id `taken` already exists" },
            { [](auto& in) { in.api_key.reset(); }, "api_key is required for custom providers" },
            { [](auto& in) { in.id = "taken"; in.api_key = "   "; }, "api_key is required for custom providers" },
            // TOML integers are signed 64-bit: a larger window cannot be written as one.
            { [](auto& in) { in.context_window = 9223372036854775808ull; },
                "context_window must be at most 9223372036854775807" },
        };
        auto const before = text();
        for (auto const& row : rows) {
            auto in = input("fresh");
            row.change(in);
            auto result = upsert_custom_provider(in);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, row.error);
            // A refusal must come before anything is written, so the file is compared after each
            // row.
            EXPECT_EQ(text(), before);
        }
        // A stored key kept by an edit is kept as the file writes it: one with a comment after
        // it cannot be carried by a line edit and is refused, never rewritten as another text.
        std::string const commented = "[model.c]\nbase_url = \"https://c/v1\"\napi_key = \"sk-c\"  # mine\n";
        put(commented);
        auto edit = input("c");
        edit.api_key.reset();
        edit.name = "C";
        EXPECT_FALSE(upsert_custom_provider(edit));
        EXPECT_EQ(text(), commented);
        // With a new key there is no stored one to carry over, so the same table can now be
        // edited.
        edit.api_key = "sk-new";
        ASSERT_TRUE(upsert_custom_provider(edit));
        EXPECT_EQ(toml::parse(text())["model"]["c"]["api_key"].value<std::string>(), "sk-new");

        // A file that is not UTF-8 text is never replaced by an edit of the empty text.
        put("[model.a]\nname = \"\xfe\"\n");
        // The input itself is acceptable; the refusal comes from the bytes in the file.
        auto refused = upsert_custom_provider(input("b"));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("is not UTF-8 text"), std::string::npos);
        EXPECT_EQ(text(), "[model.a]\nname = \"\xfe\"\n");
    }

    TEST_F(ProviderHome, OddNamesAndLongModelListsStayTomlAndReadBack)
    {
        auto in = input("odd");
        // A quote, a line feed, 0x7F and a final backslash each need an escape in a TOML string.
        // Unescaped, the last one would swallow the closing quote.
        in.name = "say \"hi\"\nnext\x7f line\\";
        in.api_key = "sk-\"quoted\"";
        std::vector<ProviderModelEntry> many;
        for (int i = 0; i < 10000; ++i)
            many.push_back({ "m-" + std::to_string(i), "Model \"" + std::to_string(i) + "\"" });
        // The list is stored as a single string value, so ten thousand entries make one very long
        // line, with quotes escaped once for JSON and again for TOML.
        in.models = many;
        auto config = upsert_custom_provider(in);
        ASSERT_TRUE(config) << config.error().message;
        expect_toml(text());
        auto const& entry = config->providers.back();
        EXPECT_EQ(entry.name, "say \"hi\"\nnext\x7f line\\");
        EXPECT_EQ(entry.models.size(), 10000u);
        EXPECT_EQ(entry.models[9999].name, "Model \"9999\"");
        EXPECT_EQ(provider_api_key("odd"), "sk-\"quoted\"");
        // The project's own reader and toml++ must decode the name to the same text.
        EXPECT_EQ(toml::parse(text())["model"]["odd"]["name"].value<std::string>(), entry.name);
    }

    TEST_F(ProviderHome, ConcurrentUpsertsAndListingsLoseNoTable)
    {
        // Each upsert reads the whole file, adds a table and writes it back, so two that overlap
        // without a lock would lose one of the tables. The listings join the race because they can
        // write as well, adding max_retries.
        std::vector<std::thread> threads;
        std::atomic<int> failures { 0 };
        for (int i = 0; i < 50; ++i) {
            // The index is captured by value since it changes while the threads run. The rest is
            // captured by reference, which holds because the threads are joined before those
            // objects go out of scope.
            threads.emplace_back([&, i] {
                if (!upsert_custom_provider(input("p" + std::to_string(i))))
                    ++failures;
                if (!provider_list_job())
                    ++failures;
            });
        }
        // The join has to come before the count and the file are looked at.
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0);
        auto config = load_provider_config();
        EXPECT_EQ(config->providers.size(), 50u);
        expect_toml(text());
    }

    TEST_F(ProviderHome, ActivationDefaultAndRemoval)
    {
        ASSERT_TRUE(upsert_custom_provider(input("one")));
        auto in = input("two");
        // An empty model must not stop a provider from being stored or made the default later on.
        in.model = "";
        ASSERT_TRUE(upsert_custom_provider(in));

        // A blank id is treated like a missing one. The source is trimmed before it is checked,
        // which is why the third message shows an empty name.
        EXPECT_EQ(activate_provider_route("custom", "  ").error().message, "providerId is required for custom source");
        EXPECT_EQ(activate_provider_route("custom", "nope").error().message, "unknown provider `nope`");
        EXPECT_EQ(activate_provider_route("  ", std::nullopt).error().message, "unknown source `` (use official|custom)");

        // Activation has to keep three places in step: the default in config.toml, the model id in
        // the app settings and the relay URL in the secrets. The URL is the stored one, with "/v1"
        // already added.
        auto custom = provider_activate_job("custom", "one");
        ASSERT_TRUE(custom);
        EXPECT_EQ(custom->active_provider_id, "one");
        EXPECT_EQ(load_app_settings().model_id, "one");
        EXPECT_EQ(load_secrets().relay_base_url, "https://api.example.com/v1");

        // The source is matched without regard to blanks or case. Going back to the official route
        // resets the model id and removes the relay URL from the secrets.
        auto official = provider_activate_job(" OFFICIAL ", std::nullopt);
        ASSERT_TRUE(official);
        EXPECT_EQ(official->active_source, "official");
        EXPECT_EQ(load_app_settings().model_id, "pelmor-2.1");
        EXPECT_FALSE(load_secrets().relay_base_url);

        ASSERT_TRUE(provider_default_job(" two "));
        EXPECT_EQ(load_app_settings().model_id, "two");
        // A name that is no provider here selects the official route, and the config then holds
        // the official default rather than the name that was passed.
        ASSERT_TRUE(provider_default_job("some-official-model"));
        EXPECT_EQ(read_models_default(text()), "pelmor-2.1");

        ASSERT_TRUE(provider_default_job("two"));
        // The id goes through the same cleaning as on creation, so " TWO " finds "two". As that
        // was the default, its removal also has to move the default back, or the config would name
        // a missing table.
        auto removed = provider_remove_job(" TWO ");
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_EQ(removed->active_source, "official");
        EXPECT_EQ(read_models_default(text()), "pelmor-2.1");
        EXPECT_EQ(removed->providers.size(), 1u);
        expect_toml(text());
        EXPECT_EQ(provider_remove_job("two").error().message, "provider `two` not found");

        ASSERT_TRUE(provider_remove_job("one"));
        expect_toml(text());
        // The dot matters in this search: a remaining [models] table does not match it.
        EXPECT_EQ(text().find("[model."), std::string::npos);

        // With two tables of one id the removal reports failure and leaves both in place.
        put("[model.d]\nbase_url = \"x\"\n[model.d]\nbase_url = \"y\"\n");
        EXPECT_EQ(provider_remove_job("d").error().message, "failed to remove provider `d` from config");
        EXPECT_EQ(text(), "[model.d]\nbase_url = \"x\"\n[model.d]\nbase_url = \"y\"\n");
    }

    TEST_F(ProviderHome, ListingUpkeep)
    {
        // There is no file yet, so the listing creates one with the retry setting. The second call
        // must find nothing to change.
        auto listed = provider_list_job();
        ASSERT_TRUE(listed);
        EXPECT_EQ(text(), "[models]\nmax_retries = 12\n");
        (void)provider_list_job();
        EXPECT_EQ(text(), "[models]\nmax_retries = 12\n");

        struct Row {
            std::string before, after;
        };
        // Retry counts of 3 and -1 are set to 12, while a quoted "20" is left as it stands. A
        // missing entry goes directly before the next header, below the blank line. In the last
        // row the URL gains "/v1", and the rewritten table is set off by a blank line.
        for (auto const& row : std::vector<Row> {
                 { "[models]\nmax_retries = 3\n", "[models]\nmax_retries = 12\n" },
                 { "[models]\nmax_retries = \"20\"\n", "[models]\nmax_retries = \"20\"\n" },
                 { "[models]\nmax_retries = -1\n", "[models]\nmax_retries = 12\n" },
                 { "[models]\ndefault = \"x\"\n\n[ui]\n", "[models]\ndefault = \"x\"\n\nmax_retries = 12\n[ui]\n" },
                 // A second [models] would make the file invalid TOML: the writer refuses it.
                 { "[models] # main\n", "[models] # main\n" },
                 { "[models]\nmax_retries = 12\n[model.p]\nbase_url = \"https://h/\"\napi_key = \"k\"\n",
                     "[models]\nmax_retries = 12\n\n[model.p]\nbase_url = \"https://h/v1\"\napi_key = \"k\"\n" },
             }) {
            put(row.before);
            (void)provider_list_job();
            EXPECT_EQ(text(), row.after) << row.before;
        }

        // Relay secrets of an older setup become the provider "relay".
        ASSERT_TRUE(write_secrets_file(
            root / "app" / "secrets.json", { std::nullopt, "https://relay.example/v1", "sk-relay-key", "m1", false, false }));
        // The listings above may have filled the cache, and the secrets file was written behind
        // its back. Without this call the old secrets could still be used.
        clear_secrets_cache();
        // The import happens while no provider is listed, so the table of the last row has to go.
        put("");
        auto imported = provider_list_job();
        ASSERT_TRUE(imported);
        EXPECT_EQ(imported->active_provider_id, "relay");
        EXPECT_EQ(imported->providers[0].name, "Imported relay");
        // The import sets this backend itself; a table that names none is read as
        // chat_completions.
        EXPECT_EQ(imported->providers[0].api_backend, "responses");
        EXPECT_EQ(imported->providers[0].model, "m1");
        expect_toml(text());
    }

    // A table the listing rewrites (its base URL gains "/v1") keeps the keys it does not know
    // with their TOML types: a number stays a number, a table a table.
    TEST_F(ProviderHome, ARewrittenTableKeepsTheTypesOfItsOtherKeys)
    {
        // The URL without "/v1" is what forces the rewrite. The other keys cover an integer, a
        // boolean, an inline table, an array and a literal string.
        put("[model.p]\nbase_url = \"https://h\"\napi_key = \"k\"\nrequest_max_retries = 4\nstream = true\n"
            "http_headers = { X-Team = \"a\" }\nscopes = [\"a\", \"b\"]\nnote = 'lit'\n");
        ASSERT_TRUE(provider_list_job());
        auto const written = text();
        expect_toml(written);
        auto const doc = toml::parse(written);
        auto const& table = *doc["model"]["p"].as_table();
        EXPECT_EQ(table["base_url"].value<std::string>(), "https://h/v1") << written;
        // Asking toml++ for an integer gives nothing when the value is a string, so a 4 that came
        // back in quotes would fail here.
        EXPECT_EQ(table["request_max_retries"].value<std::int64_t>(), 4) << written;
        EXPECT_EQ(table["stream"].value<bool>(), true) << written;
        EXPECT_EQ(table["http_headers"]["X-Team"].value<std::string>(), "a") << written;
        EXPECT_TRUE(table["scopes"].is_array()) << written;
        EXPECT_EQ(table["note"].value<std::string>(), "lit") << written;

        // Known keys too: a key with a comment after it is never turned into another key.
        put("[model.q]\nbase_url = \"https://q\"\napi_key = \"sk-q\"  # mine\nname = ''\n");
        ASSERT_TRUE(provider_list_job());
        auto const kept = toml::parse(text());
        // The parsed value is compared and not the line, so the comment may stay or go as long as
        // the key is the same.
        EXPECT_EQ(kept["model"]["q"]["api_key"].value<std::string>(), "sk-q") << text();
        // A missing name would give no value at all, which is not equal to an empty text. The
        // entry must therefore survive, although append_model_table leaves out an empty name.
        EXPECT_EQ(kept["model"]["q"]["name"].value<std::string>(), "") << text();
    }

    // The relay a setup stored in the secrets becomes a provider while none is listed; once the
    // user removes it, later listings do not bring it back (nor its route).
    TEST_F(ProviderHome, ARemovedImportedRelayStaysRemoved)
    {
        ASSERT_TRUE(write_secrets_file(
            root / "app" / "secrets.json", { std::nullopt, "https://relay.example/v1", "sk-relay-key", "m1", false, false }));
        // Makes the next listing read the secrets file just written rather than a cached copy.
        clear_secrets_cache();
        auto imported = provider_list_job();
        ASSERT_TRUE(imported);
        ASSERT_EQ(imported->active_provider_id, "relay");
        ASSERT_TRUE(provider_remove_job("relay"));
        auto listed = provider_list_job();
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->providers.empty()) << text();
        EXPECT_EQ(listed->active_source, "official");
        // The key is still in the secrets, so the empty list does not come from the key having
        // been erased.
        EXPECT_EQ(load_secrets().relay_api_key, "sk-relay-key");
    }

    TEST_F(ProviderHome, KeysStayOutOfTheViewAndTheLog)
    {
        // Starts before the first call and at the lowest level, so that messages from each of the
        // four operations are captured.
        test::LogCapture log("trace");
        auto in = input("k");
        // Also sends the upsert through the change of route, whose messages are then searched too.
        in.set_as_default = true;
        auto config = upsert_custom_provider(in);
        ASSERT_TRUE(config);
        (void)provider_list_job();
        (void)provider_activate_job("official", std::nullopt);
        (void)provider_remove_job("k");
        // This configuration was returned before the removal, so it still lists the provider whose
        // key must not show.
        EXPECT_EQ(provider_config_json(*config).dump().find("sk-secret"), std::string::npos);
        for (auto const& line : log.lines())
            EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
    }

} // namespace
} // namespace pelmor
