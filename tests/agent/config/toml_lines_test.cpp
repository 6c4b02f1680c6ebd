/*
 * Exercises the line-based editing of TOML settings, from single edits of a text up to the
 * functions that change config.toml on disk. Plain edits are compared byte for byte, because
 * unrelated lines, their comments and their line endings have to survive. Checked edits may also
 * refuse, and then the file must stay as it was. The check behind them, toml_edit_holds, is
 * compared with independent readings by toml++, including when it reuses the reading of the text
 * it judged last. Tests on disk first point the home variables into a temporary directory, which
 * has to happen before a sync function looks for its file.
 */
#include "agent/config/toml_lines.hpp"

#include "agent/config/agent_switches.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <cstring>
#include <optional>
#include <vector>
#include <string>

namespace pelmor {
namespace {

    TEST(AgentConfigLines, UiKeyIsReplacedAddedOrGivenASection)
    {
        struct Case {
            char const* name;
            std::string text;
            std::string expected;
        };
        // A new key goes after the section's last line that is not empty, so the blank line before
        // [memory] stays where it was. A replaced line is rewritten whole and loses its trailing
        // note. [ui.sub] is a different table from [ui], and a key of the same name outside [ui]
        // is left alone. Existing CRLF breaks are kept, while the added line ends in a plain feed.
        Case const cases[] = {
            { "empty", "", "[ui]\npermission_mode = \"auto\"\n" },
            { "no_section", "model = \"m\"\n", "model = \"m\"\n\n[ui]\npermission_mode = \"auto\"\n" },
            { "no_final_break", "model = \"m\"", "model = \"m\"\n\n[ui]\npermission_mode = \"auto\"\n" },
            { "replace", "[ui]\ntheme = 1\npermission_mode = \"default\" # note\n[memory]\nx = 1\n",
                "[ui]\ntheme = 1\npermission_mode = \"auto\"\n[memory]\nx = 1\n" },
            { "add_to_section", "[ui]\ntheme = 1\n\n[memory]\npermission_mode = 2\n",
                "[ui]\ntheme = 1\npermission_mode = \"auto\"\n\n[memory]\npermission_mode = 2\n" },
            { "same_key_elsewhere_untouched", "permission_mode = \"x\"\n[ui.sub]\npermission_mode = 1\n",
                "permission_mode = \"x\"\n[ui.sub]\npermission_mode = 1\n\n[ui]\npermission_mode = \"auto\"\n" },
            { "crlf_kept", "[ui]\r\ntheme = 1\r\n", "[ui]\r\ntheme = 1\r\npermission_mode = \"auto\"\n" },
        };
        // The last argument asks for quoting: auto is written as "auto" here, while the call below
        // passes false and gets a bare boolean.
        for (auto const& c : cases)
            EXPECT_EQ(toml_set_ui_key(c.text, "permission_mode", "auto", true), c.expected) << c.name;
        EXPECT_EQ(toml_set_ui_key("[ui]\nyolo = true\n", "yolo", "false", false), "[ui]\nyolo = false\n");
    }

    TEST(AgentConfigLines, RootKeyStaysBeforeTheFirstSection)
    {
        // In TOML a key belongs to the header above it, so a root key added at the end of the text
        // would land in the last section. It is therefore put before the first header, and a line
        // of the same name below a header is not taken for it.
        EXPECT_EQ(toml_set_root_key("", "workflows_enabled", "true"), "workflows_enabled = true\n");
        EXPECT_EQ(
            toml_set_root_key("[ui]\nx = 1\n", "workflows_enabled", "true"), "workflows_enabled = true\n[ui]\nx = 1\n");
        EXPECT_EQ(toml_set_root_key("a = 1\nworkflows_enabled = false\n\n[workflows]\nworkflows_enabled = 3\n",
                      "workflows_enabled", "true"),
            "a = 1\nworkflows_enabled = true\n\n[workflows]\nworkflows_enabled = 3\n");
    }

    TEST(AgentConfigLines, WorkflowsSwitchLeavesTheSharedHomeAlone)
    {
        // Declared first so that it is destroyed last, after the variables that point into it.
        test::TempDir home;
        test::ScopedEnv gui_home("PELMOR_GUI_HOME", (home / "app").string());
        test::ScopedEnv user_home("HOME", (home / "user").string());
        test::ScopedEnv profile("USERPROFILE", std::nullopt);
        // The mode is matched without regard to blanks or letter case. Leaving the shared home
        // alone counts as success, so the checks on disk below are what show that nothing was
        // written.
        ASSERT_TRUE(sync_workflows_config(" Shared ", true));
        EXPECT_FALSE(std::filesystem::exists(home / "app" / "agent-home" / "config.toml"));
        EXPECT_FALSE(std::filesystem::exists(home / "user"));

        // Neither the folder nor the file exists yet: a missing config is treated as empty text
        // and created on demand.
        ASSERT_TRUE(sync_workflows_config("independent", false));
        EXPECT_EQ(test::read_file(home / "app" / "agent-home" / "config.toml"), "workflows_enabled = false\n");

        std::filesystem::remove(home / "app" / "agent-home" / "config.toml");
        // A directory in the file's place gives a path that exists but can't be read as a file.
        // That must be an error, since treating it as empty could wipe settings that merely failed
        // to load.
        std::filesystem::create_directories(home / "app" / "agent-home" / "config.toml");
        auto failed = sync_workflows_config("independent", true);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message.starts_with("read config: ")) << failed.error().message;
    }

    // The todo gate's limit is brought into range by the writer itself, whoever calls it.
    TEST(AgentConfigLines, TodoGateLimitIsClampedWhereItIsWritten)
    {
        test::TempDir home;
        test::ScopedEnv gui_home("PELMOR_GUI_HOME", (home / "app").string());
        test::ScopedEnv user_home("HOME", (home / "user").string());
        struct Case {
            std::uint32_t given;
            char const* written;
        };
        // Zero is not raised to the lower bound of 1 but replaced by 3. Values from 1 to 20 pass,
        // and larger ones become 20. The last value exceeds the signed 32-bit maximum of
        // 2147483647, so a signed conversion on the way would turn it negative and miss the upper
        // bound.
        Case const cases[] = { { 0, "3" }, { 1, "1" }, { 7, "7" }, { 20, "20" }, { 25, "20" }, { 4000000000u, "20" } };
        for (auto const& c : cases) {
            // The switch follows the parity of the number, so both settings are written: 25 gives
            // true and 20, while 20 gives false and 20. Each round edits the file the last one
            // left, and the exact comparison shows that keys are replaced, not repeated.
            ASSERT_TRUE(sync_todo_gate_config("independent", c.given % 2 == 1, c.given));
            EXPECT_EQ(test::read_file(home / "app" / "agent-home" / "config.toml"),
                std::string("todo_gate_enabled = ") + (c.given % 2 == 1 ? "true" : "false")
                    + "\ntodo_gate_max_fires_per_prompt = " + c.written + "\n")
                << c.given;
        }
    }

    // On a file that reads as TOML, an edit the line editor would get wrong is refused instead
    // of written; on one that does not read, the line edit goes ahead as before.
    TEST(AgentConfigLines, CheckedEditsRefuseWhatWouldDamageTheFile)
    {
        struct Case {
            char const* name;
            std::string text;
            std::optional<std::string> expected; // nullopt: refused
        };
        // In the multiline case the header and key are text inside a string, so a line edit would
        // change the value of note. The four cases after it already define ui in another form: as
        // a quoted header, a dotted key, an inline table or an array of tables. TOML forbids
        // defining it again, so an added [ui] section would make the file unreadable. The broken
        // header can't be read in the first place, so there is no meaning to protect.
        Case const cases[] = {
            { "plain", "[ui]\nyolo = false\n", "[ui]\nyolo = true\n" },
            { "new_section", "a = 1\n", "a = 1\n\n[ui]\nyolo = true\n" },
            { "not_toml_edited_anyway", "[ui\nyolo = false\n", "[ui\nyolo = false\n\n[ui]\nyolo = true\n" },
            { "header_inside_multiline_string", "note = \"\"\"\n[ui]\nyolo = false\n\"\"\"\n", std::nullopt },
            { "quoted_table_name", "[ \"ui\" ]\nx = 1\n", std::nullopt },
            { "dotted_root_key", "ui.yolo = false\n", std::nullopt },
            { "inline_table", "ui = { yolo = false }\n", std::nullopt },
            { "array_of_tables", "[[ui]]\nx = 1\n", std::nullopt },
        };
        for (auto const& c : cases) {
            auto edited = toml_set_section_key_checked(c.text, "ui", "yolo", "true", false);
            if (!c.expected) {
                // Asserted rather than expected, because the lines below take the error out of the
                // result.
                ASSERT_FALSE(edited) << c.name;
                EXPECT_EQ(edited.error().code, Errc::unsupported) << c.name;
                EXPECT_EQ(edited.error().message,
                    "config.toml: `ui.yolo` cannot be set by a line edit in this file; it is left as it is")
                    << c.name;
            } else {
                ASSERT_TRUE(edited) << c.name << ": " << edited.error().message;
                EXPECT_EQ(*edited, *c.expected) << c.name;
            }
        }
        auto root = toml_set_root_key_checked("[ui]\nx = 1\n", "workflows_enabled", "true");
        ASSERT_TRUE(root) << root.error().message;
        EXPECT_EQ(*root, "workflows_enabled = true\n[ui]\nx = 1\n");
        // A literal string in triple single quotes hides a line that looks like the key just as
        // well as the double-quoted form does.
        EXPECT_FALSE(
            toml_set_root_key_checked("x = '''\nworkflows_enabled = false\n'''\n", "workflows_enabled", "true"));
    }

    TEST(AgentConfigLines, WorkflowsSwitchLeavesAFileItCannotEditAlone)
    {
        test::TempDir home;
        test::ScopedEnv gui_home("PELMOR_GUI_HOME", (home / "app").string());
        test::ScopedEnv user_home("HOME", (home / "user").string());
        // To a TOML reader this is one key, x, holding a string, while a line editor sees an
        // assignment to the very key being switched.
        std::string const config = "x = \"\"\"\nworkflows_enabled = false\n\"\"\"\n";
        std::filesystem::create_directories(home / "app" / "agent-home");
        test::write_file(home / "app" / "agent-home" / "config.toml", config);
        auto synced = sync_workflows_config("independent", true);
        ASSERT_FALSE(synced);
        EXPECT_EQ(synced.error().code, Errc::unsupported);
        // The refusal has to come before the file is touched, so the content is compared whole and
        // not just the error.
        EXPECT_EQ(test::read_file(home / "app" / "agent-home" / "config.toml"), config);
    }

    // Every text comes back from a TOML reader as it went in, control characters and DEL
    // included, and the written value never spans a line.
    TEST(AgentConfigLines, QuotedStringsReadBackWhole)
    {
        // The length 9 keeps the embedded zero byte and what follows it; a plain literal would
        // stop at "nul". The last entry consists of characters that have a meaning in TOML syntax,
        // and the one before it contains a Unicode line separator.
        std::string const texts[] = { "", "plain", "quote \" and \\ back", "tab\tline\nfeed\r",
            std::string("nul\0bell\a", 9), "del\x7f", "esc\x1b[0m", "caf\xc3\xa9 \xe2\x80\xa8", "]\"#=" };
        for (auto const& text : texts) {
            auto quoted = quote_toml_string(text);
            EXPECT_EQ(quoted.find('\n'), std::string::npos) << quoted;
            // A value with bad quoting makes the parser throw, which fails the test just as a
            // wrong value does.
            auto config = toml::parse("v = " + quoted);
            EXPECT_EQ(config["v"].value<std::string>(), text) << quoted;
        }
        EXPECT_EQ(quote_toml_string("a\x7f\x01\"\\"), "\"a\\u007f\\u0001\\\"\\\\\"");
    }

    TEST(AgentConfigLines, RemovalTakesOnlyTheSectionsOwnLines)
    {
        struct Case {
            char const* name;
            std::string text;
            char const* section;
            std::string expected;
        };
        // An empty section name means the root, that is, the lines before the first header.
        // Repeated lines of the key all go, although TOML would not accept such a text. When the
        // removed line is last and has no feed, the feed before it goes too, so the text still
        // ends without one. A byte order mark doesn't hide the first header, and an absent section
        // leaves the text as it was.
        Case const cases[] = {
            { "in_section", "[models]\nweb_search = \"a\"\nx = 1\n[ui]\nweb_search = 1\n", "models",
                "[models]\nx = 1\n[ui]\nweb_search = 1\n" },
            { "every_line_of_the_key", "[models]\nweb_search = 1\nweb_search = 2\n", "models", "[models]\n" },
            { "last_line_without_feed", "[models]\nweb_search = 1", "models", "[models]" },
            { "root", "web_search = 1\n[models]\nweb_search = 2\n", "", "[models]\nweb_search = 2\n" },
            { "absent", "[ui]\r\nx = 1\r\n", "models", "[ui]\r\nx = 1\r\n" },
            { "bom_and_crlf_kept", "\xEF\xBB\xBF[models]\r\nweb_search = 1\r\nx = 2\r\n", "models",
                "\xEF\xBB\xBF[models]\r\nx = 2\r\n" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(toml_remove_section_key(c.text, c.section, "web_search"), c.expected) << c.name;
    }

    // The check compares meaning: layout and comments may differ, values may not, except the
    // promised ones.
    // An edit of a text the check read before (the last edit's result) is judged from that
    // reading when only whole key lines changed: it must come to what a fresh reading of both
    // texts says, on edits that swap one line and on those that only look like it.
    TEST(AgentConfigLines, EditOfTheLastEditedTextIsJudgedAsAFreshReadingWould)
    {
        struct Case {
            char const* before;
            char const* after;
            // The path and the value describe the one change that is promised; any further
            // difference between the two texts has to be found.
            std::vector<std::string> path;
            char const* value;
        };
        // The promise holds for three of these: the two plain swaps at the top and the change
        // inside the inline table t. Others fail since the later text no longer parses, as with
        // the opened strings or the second yolo in [ui]. The rest parse but mean something else:
        // with the path ui.a.yolo, the later text sets ui.yolo and drops the table a.
        Case const cases[] = {
            { "[ui]\nyolo = false\n[b]\nx = 1\n", "[ui]\nyolo = true\n[b]\nx = 1\n", { "ui", "yolo" }, "true" },
            { "[ui]\nyolo = false # mine\r\n", "[ui]\nyolo = true\r\n", { "ui", "yolo" }, "true" },
            // The new line opens a string that swallows the lines after it.
            { "[ui]\nyolo = false\n[b]\nx = 1\n", "[ui]\nyolo = \"\"\"\n[b]\nx = 1\n", { "ui", "yolo" }, "\"\"\"" },
            { "[ui]\nyolo = false\n[b]\nx = '''\n'''\n", "[ui]\nyolo = '''\n[b]\nx = '''\n'''\n", { "ui", "yolo" }, "'''" },
            // The line changed is not the key's own line.
            { "[ui]\nyolo = false\nt = { yolo = 1 }\n", "[ui]\nyolo = false\nyolo = true\n", { "ui", "yolo" }, "true" },
            { "[ui]\nyolo = false\nt = { yolo = 1 }\n", "[ui]\nyolo = false\nt = { yolo = true }\n", { "ui", "t", "yolo" }, "true" },
            // The key's value spans lines; a dotted key on the line; a key of another table.
            { "[ui]\nyolo = [\n1]\n", "[ui]\nyolo = true\n1]\n", { "ui", "yolo" }, "true" },
            { "[ui]\na.yolo = 1\n", "[ui]\nyolo = 2\n", { "ui", "a", "yolo" }, "2" },
            { "[ui]\nyolo = 1\n[b]\nyolo = 1\n", "[ui]\nyolo = 1\n[b]\nyolo = 2\n", { "ui", "yolo" }, "2" },
            // Two lines changed for one key.
            { "[ui]\nyolo = 1\nz = 1\n", "[ui]\nyolo = 2\nz = 2\n", { "ui", "yolo" }, "2" },
        };
        for (auto const& c : cases) {
            // The text before is the result of an edit, so the check remembers its reading.
            std::string const seeded = std::string("zz_seed = 0\n") + c.before;
            // A change without a value promises a removal: taking zz_seed out of the seeded text
            // leaves exactly the text before.
            TomlChange const seed { { "zz_seed" }, std::nullopt };
            // This call must come directly before the one under test. It makes the text before the
            // last edited one, which is what lets the next call use the remembered reading.
            ASSERT_TRUE(toml_edit_holds(seeded, c.before, { &seed, 1 })) << c.before;
            // The expected verdict is worked out with toml++ alone: read the text before, apply
            // the promised change, and compare with a reading of the text after. A parse error in
            // any of the texts counts as a failed promise.
            bool fresh = false;
            try {
                auto expected = toml::parse(c.before);
                auto value = toml::parse(std::string("v = ") + c.value);
                toml::table* table = &expected;
                // The walk stops one short of the end, because the last part of the path is the
                // key to set and not a table to enter.
                for (std::size_t i = 0; i + 1 < c.path.size(); ++i)
                    table = table->get(c.path[i])->as_table();
                // The visit yields the node in its concrete type, so one line can insert a
                // boolean, a number or whatever the value text holds.
                value.get("v")->visit([&](auto const& node) { table->insert_or_assign(c.path.back(), node); });
                fresh = toml::parse(c.after) == expected;
            } catch (std::exception const&) {
                fresh = false;
            }
            TomlChange const change { c.path, std::string(c.value) };
            EXPECT_EQ(toml_edit_holds(c.before, c.after, { &change, 1 }), fresh) << c.before << "\n->\n" << c.after;
            // And the one after it, from the reading the first left.
            TomlChange const back { c.path, std::string("false") };
            // The first occurrence of the value is turned into false, giving a second edit that
            // starts from the first one's result. In the inline table case the first "true" is the
            // one inside t, as its path requires.
            std::string const again = std::string(c.after).replace(std::string(c.after).find(c.value), std::strlen(c.value), "false");
            // If the first edit did not hold, the later text may not parse, and there would be
            // nothing to start a second edit from.
            if (fresh) {
                auto const twice = toml_edit_holds(c.after, again, { &back, 1 });
                EXPECT_EQ(twice, toml::parse(again) == [&] {
                    auto t = toml::parse(c.after);
                    toml::table* table = &t;
                    for (std::size_t i = 0; i + 1 < c.path.size(); ++i)
                        table = table->get(c.path[i])->as_table();
                    // The second promise is the boolean false in each case, so it is inserted
                    // directly instead of being parsed from text.
                    table->insert_or_assign(c.path.back(), false);
                    return t;
                }()) << again;
            }
        }
    }

    TEST(AgentConfigLines, EditCheckComparesMeaning)
    {
        struct Case {
            char const* name;
            std::string before;
            std::string after;
            std::vector<TomlChange> changes;
            bool holds;
        };
        // Inline and header forms of a table are equal, but 1 and 1.0 differ in type. A path
        // through the integer ui can't be followed, so that promise fails even though the text is
        // unchanged. A text broken beforehand has no meaning to lose, so any edit of it holds,
        // while breaking a readable one does not. NaN is unequal to itself in floating point, so
        // an ordinary comparison would report an untouched value as changed.
        Case const cases[] = {
            { "layout_only", "a = 1\n[t]\nb = 2\n", "# c\na=1\n\n[t]\n b = 2 # x\n", {}, true },
            { "inline_or_header_alike", "t = { b = 2 }\n", "[t]\nb = 2\n", {}, true },
            { "promised_value", "[ui]\nyolo = false\n", "[ui]\nyolo = true\n", { { { "ui", "yolo" }, "true" } }, true },
            { "other_value_changed_too", "[ui]\nyolo = false\nx = 1\n", "[ui]\nyolo = true\nx = 2\n",
                { { { "ui", "yolo" }, "true" } }, false },
            { "type_changed", "[ui]\nx = 1\n", "[ui]\nx = 1.0\n", {}, false },
            { "removed", "[ui]\nyolo = 1\n", "[ui]\n", { { { "ui", "yolo" }, std::nullopt } }, true },
            { "new_table", "", "[model.r]\nbase_url = \"u\"\n", { { { "model", "r" }, "{ base_url = \"u\" }" } },
                true },
            { "path_through_a_value", "ui = 1\n", "ui = 1\n", { { { "ui", "yolo" }, "true" } }, false },
            { "value_not_toml", "", "x = 1\n", { { { "x" }, "1 1" } }, false },
            { "after_broken", "a = 1\n", "a = \n", {}, false },
            { "before_broken", "a = \n", "anything [", {}, true },
            { "nan_is_nan", "a = nan\n", "a = nan\nb = 1\n", { { { "b" }, "1" } }, true },
        };
        // The name is added to the output because a bare true against false would not tell which
        // case failed.
        for (auto const& c : cases)
            EXPECT_EQ(toml_edit_holds(c.before, c.after, c.changes), c.holds) << c.name;
    }

} // namespace
} // namespace pelmor
