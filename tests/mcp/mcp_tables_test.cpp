/*
 * Tests the reader that turns `[mcp_servers.*]` text into definitions and the editors that add,
 * remove or switch such tables. The reader is held to forms a strict TOML parser would refuse,
 * such as `TRUE` or an unclosed list. The editors take text and return text, and their results are
 * compared as whole strings, so table order, blank lines and the final newline are part of what is
 * fixed here. Where values need quoting, toml++ reads the written text again as an independent
 * check.
 */
#include "mcp/mcp_defs.hpp"
#include "mcp/mcp_tables.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmor::mcp {
namespace {

    // Returns a copy, so a result does not depend on the vector it came from.
    std::optional<McpServerDef> find_def(std::vector<McpServerDef> const& defs, std::string const& name)
    {
        for (auto const& def : defs) {
            if (def.name == name)
                return def;
        }
        return std::nullopt;
    }

    // toml++ reports bad input by throwing; turning that into a bool lets a test stop with an
    // ASSERT before it parses the same text for its values.
    bool reads_as_toml(std::string const& text)
    {
        try {
            (void)toml::parse(text);
            return true;
        } catch (toml::parse_error const&) {
            return false;
        }
    }

    TEST(McpTableReader, ReadsTheFormsTheAgentHomeUses)
    {
        // Mixes line endings, puts a headers table before its main table, and leaves the list of
        // `cut` open when the next header begins.
        auto const text = std::string(
            "model = \"x\"\r\n"
            "[mcp_servers.files]\r\n"
            "command = \"npx\"\n"
            "args = [\"-y\", 'server', 5]\n"
            "enabled = TRUE\n"
            "[mcp_servers.files.env]\n"
            "ROOT = \"/tmp\"\n"
            "[mcp_servers.remote.headers]\n"
            "X-Key = 'abc'\n"
            "[mcp_servers.remote]\n"
            "url = \"https://h.example/mcp\"\n"
            "enabled = \"true\"\n"
            "[mcp_servers.multi]\n"
            "command = bare,\n"
            "args = [\n"
            "  \"one\",\n"
            "  \"two\"\n"
            "]\n"
            "[mcp_servers.cut]\n"
            "command = \"c\"\n"
            "args = [\"a\",\n"
            "[mcp_servers.envonly.env]\n"
            "A = \"1\"\n"
            "[mcp_servers.\"quoted\"]\n"
            "command = \"q\", \n"
            "[mcp_servers.a.b]\n"
            "url = 'http://x' # trailing\n");
        auto defs = parse_mcp_server_tables(text);
        std::vector<std::string> names;
        for (auto const& def : defs)
            names.push_back(def.name);
        // Names come back sorted, and a quoted name keeps its quotes, which sort before letters.
        // `a.b` is a name of its own, as `b` is no known sub-table. `envonly` is missing because
        // it has neither a command nor a URL.
        EXPECT_EQ(names, (std::vector<std::string> { "\"quoted\"", "a.b", "cut", "files", "multi", "remote" }));

        auto files = *find_def(defs, "files");
        EXPECT_EQ(files.command, "npx");
        // The number 5 is not a string and is dropped without losing the rest of the list.
        EXPECT_EQ(files.args, (std::vector<std::string> { "-y", "server" }));
        EXPECT_EQ(files.transport, "stdio");
        EXPECT_EQ(files.enabled, true);
        ASSERT_TRUE(files.env);
        EXPECT_EQ(files.env->at("ROOT"), "/tmp");

        auto remote = *find_def(defs, "remote");
        EXPECT_EQ(remote.url, "https://h.example/mcp");
        // No table sets a transport; it follows from the keys, `stdio` for a command and `http`
        // for a URL.
        EXPECT_EQ(remote.transport, "http");
        EXPECT_FALSE(remote.enabled) << "a quoted true is no flag";
        EXPECT_EQ(remote.headers->at("X-Key"), "abc");

        EXPECT_EQ(find_def(defs, "multi")->args, (std::vector<std::string> { "one", "two" }));
        // The comma after the bare word is cut off as well.
        EXPECT_EQ(find_def(defs, "multi")->command, "bare");
        EXPECT_FALSE(find_def(defs, "cut")->args) << "a header before the closing bracket drops the list";
        EXPECT_EQ(find_def(defs, "\"quoted\"")->command, "\"q\"") << "no closing quote at the end: taken literally";
        // The value starts with a quote but does not end with one, so it is kept whole, comment
        // included.
        EXPECT_EQ(find_def(defs, "a.b")->url, "'http://x' # trailing");
    }

    TEST(McpTableReader, ValueAndArrayHelpers)
    {
        // Backslashes are plain characters between single quotes.
        EXPECT_EQ(parse_mcp_toml_value(" 'a\\b' "), "a\\b");
        // An empty string is a value, unlike the nullopt that lists and inline tables give.
        EXPECT_EQ(parse_mcp_toml_value("\"\""), "");
        EXPECT_EQ(parse_mcp_toml_value("[1]"), std::nullopt);
        EXPECT_EQ(parse_mcp_toml_value("{a=1}"), std::nullopt);
        EXPECT_EQ(parse_mcp_toml_value("word,,"), "word");
        // The bracket inside "a]" is part of a string; only the last one closes the list.
        EXPECT_TRUE(mcp_args_array_closed("x = [\"a]\", 'b']"));
        // The escaped quote keeps the string open, so the bracket after it is still inside the
        // string and nothing closes the list.
        EXPECT_FALSE(mcp_args_array_closed("[\"a\\\"]\""));
        EXPECT_FALSE(mcp_args_array_closed("none"));
        // Empty strings are kept while the number is skipped, and the escaped quote is decoded.
        EXPECT_EQ(parse_mcp_args_array("[\"a\\\"b\", '', 3]"), (std::vector<std::string> { "a\"b", "" }));
        // An unclosed list gives no result at all, not the elements read so far.
        EXPECT_EQ(parse_mcp_args_array("[\"open\""), std::nullopt);
    }

    TEST(McpHostKey, KeepsOnlyTheLowerCaseHost)
    {
        struct Case {
            char const* url;
            std::optional<std::string> host;
        };
        // The user part runs to the last `@`, so `a@b@Host:1` gives "host". The scheme must be
        // http or https in lower case, and an empty host counts as none, even with a port.
        Case const cases[] = {
            { " https://User:pw@Api.Example.COM:8443/mcp?x#y ", "api.example.com" },
            { "http://a@b@Host:1/", "host" },
            { "ftp://host/", std::nullopt },
            { "HTTPS://host/", std::nullopt },
            { "https://", std::nullopt },
            { "https://:80/", std::nullopt },
            { "http://127.0.0.1:5555/callback", "127.0.0.1" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(strip_url_scheme(c.url), c.host) << c.url;
    }

    TEST(McpTableEdits, RemoveTakesAllTablesOfTheNameAndKeepsTheRest)
    {
        // `a.headers` and `a.b` belong to `a` and go with it. `ab` merely shares the first letter,
        // and the quoted `"a"` counts as a different name, so both stay.
        auto const text = std::string("# head\n\n\n[mcp_servers.a]\ncommand = \"x\"\n# note\n\n[mcp_servers.a.headers]\nK = \"v\"\n"
                                      "[mcp_servers.a.b]\nurl = \"u\"\n[mcp_servers.ab]\ncommand = \"y\"\n"
                                      "[mcp_servers.\"a\"]\ncommand = \"z\"\n[other]\nk = 1");
        // The `# note` line lies inside the removed table and goes too. The two blank lines after
        // `# head` shrink to one, and no final newline is added.
        auto removed = remove_mcp_server_tables(text, " a ");
        EXPECT_EQ(removed, "# head\n\n[mcp_servers.ab]\ncommand = \"y\"\n[mcp_servers.\"a\"]\ncommand = \"z\"\n[other]\nk = 1");
        // Even when no table matches, line endings become `\n` and runs of blank lines shrink to
        // one.
        EXPECT_EQ(remove_mcp_server_tables("x = 1\r\n\r\n\r\ny = 2\r\n", "none"), "x = 1\n\ny = 2\n");
        // An empty name returns the text as it was.
        EXPECT_EQ(remove_mcp_server_tables("x", ""), "x");
    }

    TEST(McpTableEdits, HttpTableGoesLastWithEscapedValues)
    {
        // The third key would end its line and open a table of its own if it were written without
        // quotes and escapes.
        McpTextMap headers { { "b", "q\"\\" }, { "Authorization", "Bearer t" }, { "x]\n[evil", "v" } };
        auto text = write_mcp_server_http_table(
            "[mcp_servers.s]\ncommand = \"old\"\n[mcp_servers.s.env]\nA = \"1\"\n[keep]\nk = 1\n\n\n", "s", " https://h/\"x ", headers, "sse");
        // The old table goes together with its `env` table, and the new one is appended after a
        // single blank line. Headers are in byte order, so `Authorization` comes before `b`.
        EXPECT_EQ(text,
            "[keep]\nk = 1\n\n[mcp_servers.s]\nurl = \"https://h/\\\"x\"\nenabled = true\ntransport = \"sse\"\n\n"
            "[mcp_servers.s.headers]\nAuthorization = \"Bearer t\"\nb = \"q\\\"\\\\\"\n\"x]\\n[evil\" = \"v\"\n");
        ASSERT_TRUE(reads_as_toml(text));
        auto table = toml::parse(text);
        EXPECT_EQ(table["mcp_servers"]["s"]["headers"]["x]\n[evil"].value<std::string>(), "v");
        EXPECT_FALSE(table.contains("evil"));
        // Absent headers and transport leave no trace, not even an empty table.
        EXPECT_EQ(write_mcp_server_http_table("", "n", "u", std::nullopt, std::nullopt), "[mcp_servers.n]\nurl = \"u\"\nenabled = true\n");
    }

    TEST(McpTableEdits, EnabledFlagsGoIntoTheMainTable)
    {
        struct Case {
            char const* text;
            bool on;
            char const* expected;
        };
        // With a sub-table following, the flag goes in just before it, so that it still belongs to
        // the main table. If the table runs to the end of the text, the flag goes right below the
        // header. An existing flag line is replaced whole, with its indent and comment, while a
        // commented-out one is ignored.
        Case const cases[] = {
            { "[mcp_servers.s]\ncommand = \"c\"\n\n[mcp_servers.s.env]\nA = \"1\"\n", false,
                "[mcp_servers.s]\ncommand = \"c\"\n\nenabled = false\n[mcp_servers.s.env]\nA = \"1\"\n" },
            { "[mcp_servers.s]\ncommand = \"c\"", false, "[mcp_servers.s]\nenabled = false\ncommand = \"c\"" },
            { "[mcp_servers.s]\n   enabled = true # on\r\n# enabled = true\n", false, "[mcp_servers.s]\nenabled = false\n# enabled = true\n" },
            { "x = 1\n\n\n", true, "x = 1\n[mcp_servers.s]\nenabled = true\n" },
            { "", true, "[mcp_servers.s]\nenabled = true\n" },
            { "[mcp_servers.s]\nenabled = true\n", true, "[mcp_servers.s]\nenabled = true\n" },
        };
        // A missing table is appended after trailing blank lines are cut, and a flag that already
        // matches leaves the text as it is.
        for (auto const& c : cases)
            EXPECT_EQ(sync_mcp_enabled_text(c.text, { { "s", c.on } }), c.expected) << c.text;
        // Names that cannot stand bare in a header never become one.
        EXPECT_EQ(sync_mcp_enabled_text("", { { "my server", true }, { "a]\n[b", true }, { "  ", false } }), "");
    }

    TEST(McpServerNames, AddedServersFollowTheNameRule)
    {
        struct Case {
            std::string name;
            std::optional<std::string> error;
        };
        std::string two_byte;
        // 33 letters of two bytes each make 66 bytes, so the limit of 64 counts bytes. The length
        // must also be checked before the characters, or "é" would bring the other message.
        for (int i = 0; i < 33; ++i)
            two_byte += "é";
        // Blanks around a name are trimmed first, so a name of blanks counts as missing. `_` and
        // `-` are allowed, but not as the first character.
        Case const cases[] = {
            { "  ok-1_x  ", std::nullopt },
            { std::string(64, 'a'), std::nullopt },
            { std::string(65, 'a'), "MCP server name too long (max 64)" },
            { two_byte, "MCP server name too long (max 64)" },
            { "-x", "MCP server name must start with a letter or digit" },
            { "_x", "MCP server name must start with a letter or digit" },
            { "a.b", "MCP server name may only contain letters, digits, _ and -" },
            { "a b", "MCP server name may only contain letters, digits, _ and -" },
            { "   ", "MCP server name required" },
        };
        for (auto const& c : cases) {
            auto valid = validate_mcp_server_name(c.name);
            if (c.error) {
                ASSERT_FALSE(valid) << c.name;
                EXPECT_EQ(valid.error().message, *c.error);
            } else {
                EXPECT_TRUE(valid) << c.name;
            }
        }
    }

    TEST(McpTableEdits, StdioTableQuotesEverythingItWrites)
    {
        // Covers a tab, a control character, and a key that would open a new table if it were left
        // unquoted.
        McpTextMap env { { "b", "1" }, { "B", "2" }, { "a", "tab\there" }, { "k]\n[x", "\x01" } };
        auto table = stdio_server_table("srv", "C:\\tools\\srv.exe", { "say \"hi\"", "line\nbreak" }, env);
        EXPECT_EQ(table,
            "[mcp_servers.srv]\ncommand = \"C:\\\\tools\\\\srv.exe\"\nargs = [\"say \\\"hi\\\"\", \"line\\nbreak\"]\nenabled = true\n\n"
            "[mcp_servers.srv.env]\nB = \"2\"\na = \"tab\\there\"\nb = \"1\"\n\"k]\\n[x\" = \"\\u0001\"\n");
        ASSERT_TRUE(reads_as_toml(table));
        // An empty argument list is still written as `[]`, whereas an empty environment writes no
        // table.
        EXPECT_EQ(stdio_server_table("s", "c", {}, McpTextMap {}), "[mcp_servers.s]\ncommand = \"c\"\nargs = []\nenabled = true\n");
    }

} // namespace
} // namespace pelmor::mcp
