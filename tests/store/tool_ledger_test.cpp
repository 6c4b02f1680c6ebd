/*
 * Follows tool calls through the audit ledger, from masking a text to shortening the file on disk.
 * A text passes the secret masker and the ledger's own cleaning, becomes one JSON line and is
 * appended below a temporary home directory. An append can also drop lines by size or by age, so
 * several tests seed a file, append one entry and read back what is left. The secrets cache and
 * the permission table outlive a single test, so the tests that depend on their content clear them
 * first.
 */
#include "store/tool_ledger.hpp"

#include "foundation/secrets/redact.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "foundation/settings/settings.hpp"
#include "support/test_support.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;

    // Must be constructed before a test's first store call; otherwise that call would work on
    // whatever home was set before.
    struct LedgerHome {
        test::TempDir home;
        // Members are built in declaration order, so home has a path by the time env reads it, and
        // env is destroyed before the directory is. Keep this order.
        test::ScopedEnv env { "PELMOR_GUI_HOME", home.path().string() };
        fs::path ledger() const { return home / "audit" / "tool_ledger.jsonl"; }
    };

    // A missing file and an empty file both give an empty vector. A last line without a line break
    // still counts as a line, and binary mode leaves carriage returns in place.
    std::vector<std::string> lines_of(fs::path const& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Builds a UTC stamp in the ledger's own format. Fractions of a day are allowed, which lets a
    // test sit just on either side of a retention limit.
    std::string ts_days_ago(double days)
    {
        using namespace std::chrono;
        // Going through double seconds keeps the fraction: 0.001 days become 86.4 seconds, or
        // 86400 ms.
        auto const at
            = floor<milliseconds>(system_clock::now() - duration_cast<milliseconds>(duration<double>(days * 86400)));
        // The whole seconds are split off so that the rest can be printed as three padded digits:
        // 7 ms over the second gives .007.
        auto const seconds = floor<std::chrono::seconds>(at);
        return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, (at - seconds).count());
    }

    // Goes through the real serializer, so seeded lines have the shape that the reader expects.
    std::string entry_line(std::string const& ts, std::string const& summary = "s")
    {
        return serialize_tool_ledger_entry(ToolLedgerEntry {
            .ts = ts, .session_id = "chat", .tool_name = "bash", .event = "tool_start", .summary = summary });
    }

    TEST(AuditRedact, MasksStoredKeysAndTokenWords)
    {
        struct Case {
            char const* label;
            std::string text;
            std::optional<std::string> official;
            std::string expected;
        };
        // These two straddle the length limit for prefixed words: 3 + 17 = 20 bytes stay, 3 + 18 =
        // 21 bytes are masked.
        std::string const sk20 = "sk-" + std::string(17, 'a');
        std::string const sk21 = "sk-" + std::string(18, 'a');
        // A stored key is found inside words too, so abcdefgh is masked twice in one word, but a
        // key of 7 bytes is too short to be looked for. A key with blanks in it still matches,
        // although the words are otherwise rejoined with single spaces. The pelmor- word has 7 +
        // 14 = 21 bytes and so goes like its sk- counterpart. Bearer counts in the middle of a
        // long word, but only in this spelling.
        Case const cases[] = {
            { "empty", "", std::nullopt, "" },
            { "blanks only", " \t\n ", std::nullopt, "" },
            { "words rejoined", "one  two\nthree", std::nullopt, "one two three " },
            { "key of 8 twice", "x=abcdefgh,y=abcdefgh", "abcdefgh", "x=[REDACTED],y=[REDACTED] " },
            { "key of 7 not searched", "x=abcdefg", "abcdefg", "x=abcdefg " },
            { "key holding a space", "token is ab cd efgh!", "ab cd efgh", "token is [REDACTED]! " },
            { "sk- at 20 bytes stays", sk20, std::nullopt, sk20 + " " },
            { "sk- at 21 bytes goes", sk21, std::nullopt, "[REDACTED] " },
            { "pelmor- prefix", "pelmor-" + std::string(14, 'x'), std::nullopt, "[REDACTED] " },
            { "Bearer word alone stays", "Authorization: Bearer abc", std::nullopt, "Authorization: Bearer abc " },
            { "Bearer glued", "xxBearerxxxxxxxxxxxxxxxx", std::nullopt, "[REDACTED] " },
            { "bearer lower case", "xxbearerxxxxxxxxxxxxxxxx", std::nullopt, "xxbearerxxxxxxxxxxxxxxxx " },
            { "wide space separates", "a\u3000b", std::nullopt, "a b " },
        };
        for (auto const& c : cases)
            EXPECT_EQ(redact_secrets_with_keys(c.text, c.official, std::nullopt), c.expected) << c.label;
        // The relay key is the third argument and is masked like the official one, even when no
        // official key is stored.
        EXPECT_EQ(redact_secrets_with_keys("a relay-key-1 b", std::nullopt, "relay-key-1"), "a [REDACTED] b ");
    }

    TEST(AuditRedact, ReadsTheStoredKeysOfTheSecretsFile)
    {
        // The null relay key must count as absent, so that the official key beside it is still
        // read.
        LedgerHome home;
        test::write_file(home.home / "secrets.json", R"({"officialApiKey":"my-secret-key","relayApiKey":null})");
        // Written behind the store's back: drop what an earlier test in this process cached.
        clear_secrets_cache();
        EXPECT_EQ(redact_secrets_in_text("key my-secret-key here"), "key [REDACTED] here ");
        // Output whose lines matter keeps every blank and line break.
        auto const sk21 = "sk-" + std::string(18, 'a');
        // The key is masked between its quotes without touching them, and no separator is added
        // after the last word.
        EXPECT_EQ(redact_secrets_keeping_layout("{\"k\":\"my-secret-key\"}\n  " + sk21 + "\tend\n"),
            "{\"k\":\"[REDACTED]\"}\n  [REDACTED]\tend\n");
    }

    TEST(AuditLedger, CleansTexts)
    {
        struct Case {
            char const* label;
            std::string text;
            std::size_t cap;
            std::string expected;
        };
        // In the first case the carriage return becomes a space, then \x01 and \x7f vanish,
        // leaving "a bc". Its literal is in two pieces because \x would otherwise take the
        // following c as another hex digit. The cap counts characters, not bytes: äöüß with a cap
        // of 3 keeps äöü, which is 6 bytes in UTF-8.
        Case const cases[] = {
            // The masker runs first and splits words at every kind of white space.
            { "controls dropped, carriage return splits",
                "a\rb\x01"
                "c\x7f",
                240, "a bc" },
            { "C1 control dropped", "a\u0090b", 240, "ab" },
            { "trimmed", "  padded  ", 240, "padded" },
            { "only controls and blanks", "\x02 \x03  ", 240, "" },
            { "cut by characters", std::string(300, 'x'), 240, std::string(240, 'x') },
            { "multi-byte characters count once", "äöüß", 3, "äöü" },
            { "invalid bytes replaced", "a\xff", 240, "a\uFFFD" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(clean_ledger_text(c.text, c.cap), c.expected) << c.label;
    }

    TEST(AuditLedger, BuildsRowsWithCleanedFields)
    {
        // Three fields here clean down to nothing: two blanks, a lone control character and an
        // empty string. Optional fields then become unset, while the tool name, which a row must
        // have, falls back to "unknown".
        auto const row = build_tool_audit_record({ .session_id = "  ",
            .project_path = "/p",
            .tool_name = "\x01",
            .event = "tool_end",
            .permission = "",
            .outcome = "ok",
            .summary = std::string(300, 's') });
        EXPECT_FALSE(row.session_id);
        EXPECT_EQ(row.project_path, "/p");
        EXPECT_EQ(row.tool_name, "unknown");
        EXPECT_EQ(row.event, "tool_end");
        EXPECT_FALSE(row.permission);
        EXPECT_EQ(row.outcome, "ok");
        EXPECT_EQ(row.summary, std::string(240, 's'));
        // No time was passed in, so the stamp comes from the builder and can be checked only for
        // its form: 10 + 1 + 12 + 1 = 24 characters.
        EXPECT_TRUE(parse_ledger_ts_ms(row.ts));
        EXPECT_EQ(row.ts.size(), 24u) << row.ts; // 2026-12-17T00:00:00.000Z
        EXPECT_EQ(row.ts.back(), 'Z');
    }

    TEST(AuditLedger, AppendsOneCompactLinePerEntry)
    {
        LedgerHome home;
        append_tool_ledger(ToolLedgerEntry { .ts = "2026-01-02T03:04:05.006Z",
            .session_id = "chat",
            .tool_name = "bash",
            .event = "tool_end",
            .outcome = "ok",
            .summary = "ls -la" });
        append_tool_ledger(
            ToolLedgerEntry { .ts = "2026-01-02T03:04:06.000Z", .tool_name = "edit", .event = "tool_start" });
        // The second append must leave the first line in place. Unset fields produce no key at all
        // rather than a null, which is why the edit line has no sessionId, outcome or summary.
        auto const lines = lines_of(home.ledger());
        ASSERT_EQ(lines.size(), 2u);
        // The masker leaves its word separator after the last word.
        EXPECT_EQ(lines[0],
            R"({"ts":"2026-01-02T03:04:05.006Z","sessionId":"chat","toolName":"bash","event":"tool_end","outcome":"ok","summary":"ls -la"} )");
        EXPECT_EQ(lines[1], R"({"ts":"2026-01-02T03:04:06.000Z","toolName":"edit","event":"tool_start"} )");
        // The blank at the end of the stored line must not stop it from being parsed.
        auto const back = parse_tool_ledger_line(lines[0]);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->summary, "ls -la");
        EXPECT_EQ(back->outcome, "ok");
    }

    TEST(AuditLedger, AppendFailuresAreReportedWithTheirStep)
    {
        LedgerHome home;
        // A file where the folder should be, and a folder where the file should be.
        test::write_file(home.home / "audit", "not a folder");
        // The folder is created before the file is opened, so a plain file in the folder's place
        // fails at the first step.
        auto blocked = try_append_tool_ledger(ToolLedgerEntry { .ts = "t", .tool_name = "x", .event = "tool_start" });
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(blocked.error().message.starts_with("mkdir: ")) << blocked.error().message;

        fs::remove(home.home / "audit");
        // Creates the ledger path itself as a folder, parents included. The folder step now
        // succeeds and the failure moves on to opening the file.
        fs::create_directories(home.ledger());
        auto unopenable
            = try_append_tool_ledger(ToolLedgerEntry { .ts = "t", .tool_name = "x", .event = "tool_start" });
        ASSERT_FALSE(unopenable);
        EXPECT_TRUE(unopenable.error().message.starts_with("open: ")) << unopenable.error().message;
        append_tool_ledger(
            ToolLedgerEntry { .ts = "t", .tool_name = "x", .event = "tool_start" }); // no throw, no result
    }

    TEST(AuditLedger, RotatesOnlyPastTheSizeBudget)
    {
        struct Case {
            char const* label;
            std::size_t lines;
            std::size_t pad; // bytes per line before the appended one
            std::size_t kept;
        };
        // Counts include the appended entry: 5001 lines are cut to 4000, 3001 stay whole, and 1002
        // are halved to 501. The huge seed has no line break, so the entry joins it as a single
        // line, and half of one line rounds down to none.
        Case const cases[] = {
            { "5000 lines keep 4000", 5000, 450, 4000 },
            { "3000 lines keep all", 3000, 760, 3001 },
            { "1001 lines keep the newer half", 1001, 2200, 501 },
            { "one huge line empties the file", 0, 2 * 1024 * 1024 + 10, 0 },
        };
        for (auto const& c : cases) {
            // A new home for each case keeps one case's ledger out of the next.
            LedgerHome home;
            std::string content;
            for (std::size_t i = 0; i < c.lines; ++i)
                content += entry_line("2026-01-01T00:00:00.000Z", fmt::format("{:06}{}", i, std::string(c.pad, 'p')))
                    + "\n";
            // Written without a final line break on purpose; with one, the appended entry would be
            // a second line.
            if (c.lines == 0)
                content = std::string(c.pad, 'x');
            test::write_file(home.ledger(), content);
            append_tool_ledger(
                ToolLedgerEntry { .ts = "2026-01-01T00:00:01.000Z", .tool_name = "new", .event = "tool_start" });
            auto const lines = lines_of(home.ledger());
            EXPECT_EQ(lines.size(), c.kept) << c.label;
            // Lines are dropped from the front, so the entry just appended must still be last. The
            // temporary file next to the ledger must be gone by then.
            if (c.kept > 0) {
                EXPECT_NE(lines.back().find("\"new\""), std::string::npos) << c.label;
                EXPECT_FALSE(fs::exists(home.home / "audit" / "tool_ledger.jsonl.tmp")) << c.label;
            }
        }
    }

    TEST(AuditLedger, RotationBoundaryAndBadLines)
    {
        LedgerHome home;
        // Exactly at the budget after the append: untouched.
        auto const appended = std::string(R"({"ts":"t","toolName":"x","event":"tool_start"} )") + "\n";
        // The filler is sized to the budget minus the appended line: the resize leaves one byte
        // free for the closing line break. The short first line "f" makes the count 3, so a cut at
        // the front would show.
        std::string filler = "f\n";
        filler.resize(tool_ledger_size_budget - appended.size() - 1, 'f');
        filler += "\n";
        test::write_file(home.ledger(), filler);
        append_tool_ledger(ToolLedgerEntry { .ts = "t", .tool_name = "x", .event = "tool_start" });
        EXPECT_EQ(fs::file_size(home.ledger()), tool_ledger_size_budget);
        EXPECT_EQ(lines_of(home.ledger()).size(), 3u);

        // One byte more rotates; reading stops at the first line that is not UTF-8.
        LedgerHome other;
        // Twenty lines of about 120,008 bytes come to roughly 2.4 million, enough to start a
        // rotation.
        std::string content;
        for (int i = 0; i < 20; ++i)
            content
                += (i == 9 ? std::string("bad\xff") : fmt::format("line{:02}", i)) + std::string(120'000, ' ') + "x\n";
        test::write_file(other.ledger(), content);
        append_tool_ledger(ToolLedgerEntry { .ts = "t", .tool_name = "x", .event = "tool_start" });
        auto const lines = lines_of(other.ledger());
        // Reading ends before the bad line at index 9, leaving line00 to line08. Half of 9 rounds
        // down to 4, so line05 to line08 remain. The appended entry comes after the bad line and
        // is therefore not among them.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_TRUE(lines.front().starts_with("line05"));
        EXPECT_TRUE(lines.back().starts_with("line08"));
    }

    TEST(AuditLedger, RetentionDropsOldAndBrokenEntriesOnly)
    {
        LedgerHome home;
        AppSettings settings;
        settings.audit_ledger_retention_days = 30;
        // The append reads the retention from the saved settings, so they must be on disk before
        // it runs.
        ASSERT_TRUE(save_app_settings(settings));
        std::string content;
        // The margin of 0.001 days is about 86 seconds, so the entry at 29.999 days stays inside
        // the limit even when the test runs slowly.
        content += entry_line(ts_days_ago(30.001), "too old") + "\n";
        content += entry_line(ts_days_ago(29.999), "just in") + "\n";
        content += "not json\n";
        // This stamp can't be read as a time, so the entry has no known age and is kept. Its
        // snake-case keys show whether kept lines are rewritten.
        content += R"({"ts":"whenever","tool_name":"legacy","session_id":"c","event":"tool_end"})"
                   "\n";
        content += "   \n";
        test::write_file(home.ledger(), content);
        append_tool_ledger(ToolLedgerEntry { .ts = ts_days_ago(0), .tool_name = "new", .event = "tool_start" });
        auto const lines = lines_of(home.ledger());
        // Five seeded lines plus one appended make six; the old entry, the broken line and the
        // blank line go, leaving three.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find("just in"), std::string::npos);
        // Kept entries are written again in the current form.
        EXPECT_EQ(lines[1], R"({"ts":"whenever","sessionId":"c","toolName":"legacy","event":"tool_end"} )");
        EXPECT_NE(lines[2].find("\"new\""), std::string::npos);
    }

    TEST(AuditLedger, RetentionOutsideItsThreeValuesKeepsEverything)
    {
        LedgerHome home;
        auto const content = entry_line(ts_days_ago(400)) + "\nnot json\n";
        // With 0 or 14 days nothing is dropped, not even the broken line, and the file must stay
        // byte for byte the same.
        for (std::uint32_t days : { 0u, 14u }) {
            test::write_file(home.ledger(), content);
            auto pruned = prune_tool_ledger_by_settings(days);
            ASSERT_TRUE(pruned);
            EXPECT_EQ(*pruned, 0u);
            EXPECT_EQ(test::read_file(home.ledger()), content);
        }
        // With 7 days the same content loses both lines: the broken one counts as pruned along
        // with the old one. The file is emptied, not deleted.
        auto pruned = prune_tool_ledger_by_settings(7);
        ASSERT_TRUE(pruned);
        EXPECT_EQ(*pruned, 2u);
        EXPECT_EQ(test::read_file(home.ledger()), "");
    }

    TEST(AuditLedger, ReadsLinesBack)
    {
        struct Case {
            char const* label;
            std::string line;
            bool entry;
            char const* tool;
            char const* session;
        };
        // Once the camel-case key is present it decides, even with a value of the wrong type:
        // toolName 5 gives "unknown" and not "two". The event is trimmed but compared with case,
        // and an unlisted event rejects the line. The stamp "a" is no reason to reject one.
        Case const cases[] = {
            { "snake-case keys", R"({"ts":"a","tool_name":"grep","session_id":"s","event":"tool_start"})", true, "grep",
                "s" },
            { "camel-case wins", R"({"ts":"a","toolName":"one","tool_name":"two","event":"tool_start"})", true, "one",
                nullptr },
            { "camel-case not text", R"({"ts":"a","toolName":5,"tool_name":"two","event":"tool_start"})", true,
                "unknown", nullptr },
            { "event padded", R"({"ts":"a","toolName":"x","event":"  tool_end "})", true, "x", nullptr },
            { "event in capitals", R"({"ts":"a","toolName":"x","event":"Tool_end"})", false, nullptr, nullptr },
            { "fourth event", R"({"ts":"a","toolName":"x","event":"tool_middle"})", false, nullptr, nullptr },
            { "not an object", R"(["tool_start"])", false, nullptr, nullptr },
            { "blank", "   ", false, nullptr, nullptr },
        };
        for (auto const& c : cases) {
            auto const entry = parse_tool_ledger_line(c.line);
            ASSERT_EQ(entry.has_value(), c.entry) << c.label;
            // Rejected cases carry a null tool, which must not reach the string comparison below.
            if (!entry)
                continue;
            EXPECT_EQ(entry->tool_name, c.tool) << c.label;
            EXPECT_EQ(entry->session_id, c.session ? std::optional<std::string>(c.session) : std::nullopt) << c.label;
        }
        // The raw literal leaves the escapes to the JSON parser, so the summary becomes a carriage
        // return, a control character and a blank, which clean down to nothing. The missing stamp
        // is filled with a readable one.
        auto const no_ts = parse_tool_ledger_line(R"({"toolName":"x","event":"permission","summary":"\r\u0001 "})");
        ASSERT_TRUE(no_ts);
        EXPECT_TRUE(parse_ledger_ts_ms(no_ts->ts));
        EXPECT_FALSE(no_ts->summary);
    }

    TEST(AuditLedger, ReadsTimestamps)
    {
        // The offset is subtracted: 02:30 at +02:30 is midnight UTC, the same instant as on the
        // left.
        EXPECT_EQ(parse_ledger_ts_ms("2026-01-01T00:00:00.123Z"), parse_ledger_ts_ms("2026-01-01T02:30:00.123+02:30"));
        // Outer blanks are ignored, and digits beyond milliseconds are cut, not rounded: 1.0009
        // seconds give 1000 ms.
        EXPECT_EQ(parse_ledger_ts_ms(" 1970-01-01T00:00:01.0009Z "), 1000);
        // A date alone, or a time without Z or an offset, names no definite instant and is
        // refused.
        EXPECT_FALSE(parse_ledger_ts_ms("2026-01-01"));
        EXPECT_FALSE(parse_ledger_ts_ms("2026-01-01T00:00:00"));
        EXPECT_FALSE(parse_ledger_ts_ms("whenever"));
    }

    TEST(AuditLedger, PermissionContextsAreTakenOnceAndTheTableIsBounded)
    {
        // The table is shared by the whole process, and the counts below hold only if it starts
        // empty.
        clear_permission_contexts();
        // The session is trimmed before it becomes part of the key, so a later take with "chat"
        // finds it. The next call has no session and stores nothing.
        remember_permission_context(" chat ", 1, "\x01", "Run ls");
        remember_permission_context("", 2, "bash", "ignored");
        auto const taken = take_permission_context("chat", 1);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->tool, "unknown");
        EXPECT_EQ(taken->detail, "Run ls");
        // Taking an entry removes it, so the same request can't be answered from the table twice.
        EXPECT_FALSE(take_permission_context("chat", 1));
        EXPECT_FALSE(take_permission_context("", 2));

        // Ids 0 to 512 make 513 entries. The last one arrives when 512 are present, which is not
        // yet enough to empty the table.
        for (std::uint64_t id = 0; id < 513; ++id)
            remember_permission_context("chat", id, "bash", "t");
        EXPECT_TRUE(take_permission_context("chat", 0)); // 513 entries are still kept
        // The take above left 512, so this brings the table back to 513 without emptying it.
        remember_permission_context("chat", 0, "bash", "t");
        remember_permission_context("chat", 9999, "edit", "t"); // 513 present: emptied first
        EXPECT_FALSE(take_permission_context("chat", 5));
        EXPECT_TRUE(take_permission_context("chat", 9999));
    }

} // namespace
} // namespace pelmor
