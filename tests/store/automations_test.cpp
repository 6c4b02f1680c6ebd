/*
 * Checks how JSON text becomes a list of automations, and how that list and two settings decide
 * what closing the main window does. Reading is all or nothing: a single bad record or stray text
 * after the array leaves an empty list, with no error for the caller to see. The parse tests join
 * their JSON from two helpers and hand it straight to parse_automations, while the tray test
 * writes automations.json under a temporary home and so takes in the file lookup too.
 */
#include "store/automations.hpp"

#include "foundation/settings/settings.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    // Builds a keyed record with five keys only, so that the others must take their defaults.
    // extra is pasted in as raw JSON before the closing brace and has to bring its own leading
    // comma, as in `,"enabled":false`. id and updated aren't escaped, so they must not hold quotes
    // or backslashes.
    std::string record(std::string_view id, std::string_view updated, std::string_view extra = {})
    {
        return std::string(R"({"id":")") + std::string(id) + R"(","title":"T","prompt":"P","createdAt":)"
            + R"("2026-01-01T00:00:00Z","updatedAt":")" + std::string(updated) + "\"" + std::string(extra) + "}";
    }

    // Builds a record as an array, where the position of a value stands in for its key. An empty
    // tail gives the accepted fifteen values; `,1` adds a sixteenth and makes the record bad.
    std::string positional(std::string_view tail)
    {
        return R"(["a","T","P",false,null,null,null,"weekly","08:30",[1,5],"none","2026-01-01T00:00:00Z",)"
               R"("2026-01-02T00:00:00Z",null,null)"
            + std::string(tail) + "]";
    }

    struct ParseCase {
        char const* name;
        std::string text;
        std::vector<std::string> ids; // in load order; empty: the whole file reads as empty
    };

    TEST(AutomationsFile, ReadsByTheRules)
    {
        // Order follows updatedAt as a point in time, not as text: 13:00+02:00 is 11:00 UTC and so
        // comes after 12:00Z, though its text is the greater. An unknown key is skipped, but a
        // repeated key, or a null for frequency or enabled, empties the list. A weekday has to be
        // written as an integer from 0 to 255, so 255 loads while 300, -1 and 1.0 don't.
        ParseCase const cases[] = {
            { "empty_text", "", {} },
            { "empty_array", "[]", {} },
            { "object_at_top", "{}", {} },
            { "byte_order_mark", "\xEF\xBB\xBF[" + record("a", "2026-01-01T10:00:00Z") + "]", {} },
            { "newest_first",
                "[" + record("ten", "2026-01-01T10:00:00Z") + "," + record("twelve", "2026-01-01T12:00:00Z") + ","
                    + record("eleven", "2026-01-01T11:00:00Z") + "]",
                { "twelve", "eleven", "ten" } },
            { "equal_times_keep_file_order",
                "[" + record("first", "2026-01-01T10:00:00Z") + "," + record("second", "2026-01-01T10:00:00Z") + "]",
                { "first", "second" } },
            { "offset_converted_to_utc",
                "[" + record("plus_two", "2026-01-01T13:00:00+02:00") + "," + record("utc", "2026-01-01T12:00:00Z")
                    + "]",
                { "utc", "plus_two" } },
            { "unknown_key_skipped", "[" + record("a", "2026-01-01T10:00:00Z", R"(,"zzz":{"x":[1]})") + "]", { "a" } },
            { "positional_form", "[" + positional("") + "]", { "a" } },
            { "positional_sixteen_values", "[" + positional(",1") + "]", {} },
            { "positional_fourteen_values",
                R"([["a","T","P",true,null,null,null,"daily","09:00",[],"all",)"
                R"("2026-01-01T00:00:00Z","2026-01-01T00:00:00Z",null]])",
                {} },
            { "one_bad_record_spoils_all",
                "[" + record("a", "2026-01-01T10:00:00Z") + ","
                    + record("b", "2026-01-01T10:00:00Z", R"(,"frequency":null)") + "]",
                {} },
            { "missing_required_key", R"([{"id":"a","title":"T","prompt":"P","createdAt":"2026-01-01T00:00:00Z"}])",
                {} },
            { "repeated_key", "[" + record("a", "2026-01-01T10:00:00Z", R"(,"enabled":true,"enabled":false)") + "]",
                {} },
            { "weekday_too_big", "[" + record("a", "2026-01-01T10:00:00Z", R"(,"weekdays":[300])") + "]", {} },
            { "weekday_negative", "[" + record("a", "2026-01-01T10:00:00Z", R"(,"weekdays":[-1])") + "]", {} },
            { "weekday_fraction", "[" + record("a", "2026-01-01T10:00:00Z", R"(,"weekdays":[1.0])") + "]", {} },
            { "largest_weekday", "[" + record("a", "2026-01-01T10:00:00Z", R"(,"weekdays":[255])") + "]", { "a" } },
            { "time_not_rfc3339", "[" + record("a", "yesterday") + "]", {} },
            { "element_not_a_record", R"([1])", {} },
            { "enabled_null", "[" + record("a", "2026-01-01T10:00:00Z", R"(,"enabled":null)") + "]", {} },
        };
        for (auto const& c : cases) {
            std::vector<std::string> ids;
            for (auto const& automation : parse_automations(c.text))
                ids.push_back(automation.id);
            // Comparing ordered ids checks in one step which records were loaded and in what
            // order.
            EXPECT_EQ(ids, c.ids) << c.name;
        }
    }

    TEST(AutomationsFile, AbsentKeysTakeTheirDefaults)
    {
        // The positional record is the newer one, so it comes first.
        auto list = parse_automations("[" + record("keyed", "2026-01-01T10:00:00Z") + "," + positional("") + "]");
        // Must stop the test on a wrong size, since the references below would otherwise index
        // past the end of the list.
        ASSERT_EQ(list.size(), 2u);
        auto const& array = list[0];
        auto const& keyed = list[1];
        EXPECT_EQ(keyed.id, "keyed");
        EXPECT_EQ(array.id, "a");
        // The keyed text names none of the fields checked here. project_id and last_run_at have no
        // default value and stay empty.
        EXPECT_TRUE(keyed.enabled);
        EXPECT_EQ(keyed.frequency, "daily");
        EXPECT_EQ(keyed.time, "09:00");
        EXPECT_TRUE(keyed.weekdays.empty());
        EXPECT_EQ(keyed.notify, "all");
        EXPECT_EQ(keyed.project_id, std::nullopt);
        EXPECT_EQ(keyed.last_run_at, std::nullopt);
        // The positional values differ from the defaults, so a reader that ignored them, or was
        // off by one position, would fail here.
        EXPECT_FALSE(array.enabled);
        EXPECT_EQ(array.frequency, "weekly");
        EXPECT_EQ(array.weekdays, (std::vector<std::uint8_t> { 1, 5 }));
        EXPECT_EQ(array.notify, "none");
    }

    // Closing the main window: hidden to the tray for closeToTray, or for keepTrayForSchedules
    // while an automation in automations.json is enabled; otherwise the quit protocol.
    TEST(AutomationsFile, CloseHidesToTrayByTheSettingsAndTheFile)
    {
        struct Case {
            char const* name;
            bool close_to_tray;
            bool keep_tray_for_schedules;
            std::optional<std::string> file; // nullopt: no automations.json
            bool hides;
        };
        // No `enabled` key is written, so this file counts as enabled through the default alone.
        auto const enabled = "[" + record("on", "2026-01-01T10:00:00Z") + "]";
        auto const disabled = "[" + record("off", "2026-01-01T10:00:00Z", R"(,"enabled":false)") + "]";
        // close_to_tray is enough by itself, even with no file. keep_tray_for_schedules also needs
        // an enabled automation, and a missing file, a disabled record or broken text all count as
        // having none. The broken row puts a comma after the closing bracket, which spoils the
        // text although its one record is enabled.
        Case const cases[] = {
            { "close_to_tray", true, false, std::nullopt, true },
            { "keep_tray_without_file", false, true, std::nullopt, false },
            { "keep_tray_with_enabled", false, true, enabled, true },
            { "keep_tray_with_only_disabled", false, true, disabled, false },
            { "keep_tray_with_broken_file", false, true, enabled + ",", false },
            { "enabled_without_keep_tray", false, false, enabled, false },
        };
        for (auto const& c : cases) {
            // Each row gets its own home, so a file written for one row can't affect the next.
            // home has to be declared before gui_home: destruction runs in reverse order, so the
            // override ends while the directory object still exists.
            test::TempDir home;
            test::ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
            if (c.file)
                test::write_file(home / "automations.json", *c.file);
            AppSettings settings;
            settings.close_to_tray = c.close_to_tray;
            settings.keep_tray_for_schedules = c.keep_tray_for_schedules;
            EXPECT_EQ(close_hides_to_tray(settings), c.hides) << c.name;
        }
    }

} // namespace
} // namespace pelmor
