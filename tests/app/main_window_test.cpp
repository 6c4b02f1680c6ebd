/*
 * Checks how the main window's saved geometry is read, turned into a placement and written back,
 * and how the boot theme and the start-in-tray request are decided. JSON text becomes a
 * SavedMainGeometry, which place_main_window combines with the monitor list. Those steps and the
 * theme choice work on values passed in, while the save case goes through a file below a temporary
 * data folder and the tray case through an environment variable.
 */
#include "app/main_window.hpp"

#include "app/startup.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pelmor {
namespace {

    TEST(MainWindowGeometry, ReadsTheMainEntryByTheRules)
    {
        auto good = parse_saved_main_geometry(R"({"main":{"width":1000,"height":700,"x":-20,"y":30,"maximized":true,
        "fullscreen":"yes"},"other":{}})");
        ASSERT_TRUE(good.has_value());
        EXPECT_EQ(good->x, -20);
        EXPECT_EQ(good->prev_x, -20); // missing prev_x takes x
        EXPECT_TRUE(good->maximized);
        // A string is not a boolean, so "yes" counts as false without spoiling the rest of the
        // entry.
        EXPECT_FALSE(good->fullscreen);
        // One bad size or position rejects the whole entry: zero or negative width, a number
        // written with a fraction (even 1200.0), a missing y, or a wrong JSON shape.
        for (auto const* bad :
            { R"({"main":{"width":0,"height":700,"x":0,"y":0}})",
                R"({"main":{"width":1200.0,"height":700,"x":0,"y":0}})",
                R"({"main":{"width":10,"height":7,"x":10.5,"y":0}})", R"({"main":{"width":-5,"height":7,"x":1,"y":0}})",
                R"({"main":{"width":10,"height":7,"x":1}})", R"({"main":[]})", "[]", "{", "" })
            EXPECT_FALSE(parse_saved_main_geometry(bad).has_value()) << bad;
        // Huge values keep their low 32 bits rather than failing or overflowing.
        auto huge
            = parse_saved_main_geometry(R"({"main":{"width":4294967297,"height":5,"x":9223372036854775807,"y":-1}})");
        ASSERT_TRUE(huge.has_value());
        // 4294967297 is 2^32 + 1, which leaves 1.
        EXPECT_EQ(huge->width, 1u);
        // The low 32 bits of 2^63 - 1 are all ones, which reads as -1 in a signed field.
        EXPECT_EQ(huge->x, -1);
    }

    struct PlacementCase {
        char const* name;
        SavedMainGeometry saved;
        bool center;
        std::optional<double> x;
        double width;
    };

    class MainWindowPlacement : public ::testing::TestWithParam<PlacementCase> { };

    TEST_P(MainWindowPlacement, FollowsTheMonitors)
    {
        auto const& c = GetParam();
        // The first screen has scale 2, so a window on it has its saved numbers halved: x 100
        // becomes 50 and width 2000 becomes 1000. The second starts at x 1920 with scale 1 and
        // leaves them alone.
        std::vector<MonitorRect> screens { { 0, 0, 1920, 1080, 2.0 }, { 1920, 0, 1280, 1024, 1.0 } };
        auto placed = place_main_window(WindowSettings {}, c.saved, screens, 1.0);
        EXPECT_EQ(placed.center, c.center);
        EXPECT_EQ(placed.x, c.x);
        EXPECT_DOUBLE_EQ(placed.width, c.width);
        EXPECT_FALSE(placed.visible);
        EXPECT_FALSE(placed.focus);
        // This holds for the maximized case too: the saved flag picks prev_x over x but is not
        // passed on in the placement.
        EXPECT_FALSE(placed.maximized);
    }

    constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();

    // A width of 1000 on the first screen halves to 500 and is raised to the minimum of 900. With
    // its corner at -500 that window still reaches x 500, so it counts as visible, whereas x 3200
    // is exactly 1920 + 1280 and lies outside. The last case would overflow 32-bit sums of
    // position and size.
    INSTANTIATE_TEST_SUITE_P(Cases, MainWindowPlacement,
        ::testing::Values(
            PlacementCase { "on_first", { 2000, 1400, 100, 50, 100, 50, false, false }, false, 50.0, 1000 },
            PlacementCase { "min_width_wins", { 500, 1400, 100, 50, 100, 50, false, false }, false, 50.0, 900 },
            PlacementCase { "maximized_uses_prev", { 2000, 1400, 10, 10, 400, 200, true, false }, false, 200.0, 1000 },
            PlacementCase { "top_left_off_screen", { 1000, 800, -500, -500, 0, 0, false, false }, false, -250.0, 900 },
            PlacementCase {
                "one_past_the_edge", { 1000, 800, 3200, 2000, 0, 0, false, false }, true, std::nullopt, 1000 },
            PlacementCase { "second_monitor", { 1000, 800, 2000, 100, 0, 0, false, false }, false, 2000.0, 1000 },
            PlacementCase { "overflowing_values", { u32_max, u32_max, i32_max, i32_max, 0, 0, false, false }, true,
                std::nullopt, double(u32_max) }),
        [](auto const& info) { return std::string(info.param.name); });

    TEST(MainWindowPlacement, WithoutGeometryCentres)
    {
        auto placed = place_main_window(WindowSettings {}, std::nullopt, {}, 1.0);
        EXPECT_TRUE(placed.center);
        EXPECT_EQ(placed.width, 1200);
    }

    TEST(MainWindowState, SaveKeepsOtherEntriesAndRoundTrips)
    {
        test::TempDir root;
        test::ScopedEnv data("XDG_DATA_HOME", root.path().string());
        // An entry for another window is already in the file, so a save that rewrote the file from
        // scratch would lose it.
        test::write_file(root / "com.pelmor.gui" / ".window-state.json", R"({"session-1":{"width":3}})");
        SavedMainGeometry geometry { 1300, 900, 5, 6, 7, 8, true, false };
        ASSERT_TRUE(save_main_geometry(geometry).has_value());
        auto read = read_saved_main_geometry();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->prev_y, 8);
        EXPECT_TRUE(read->maximized);
        EXPECT_NE(test::read_file(root / "com.pelmor.gui" / ".window-state.json").find("session-1"), std::string::npos);
    }

    TEST(MainWindowTheme, SettingThenDesktop)
    {
        EXPECT_EQ(resolve_boot_theme(" Dark ", true), "dark");
        EXPECT_EQ(resolve_boot_theme("LIGHT", false), "light");
        // The second argument is true when the desktop prefers light; it counts here but not
        // against an explicit "dark" or "light".
        EXPECT_EQ(resolve_boot_theme("system", true), "light");
        EXPECT_EQ(resolve_boot_theme("system", false), "dark");
        EXPECT_EQ(resolve_boot_theme("", std::nullopt), "dark");
        auto script = boot_theme_script("light");
        EXPECT_NE(script.find("value:\"light\""), std::string::npos);
        EXPECT_NE(script.find("setAttribute(\"data-theme\",\"light\")"), std::string::npos);
        EXPECT_NE(script.find("__PELMOR_BOOT_THEME__"), std::string::npos);
    }

    TEST(SetupStartInTray, ArgumentOrExactEnvironmentValue)
    {
        EXPECT_TRUE(start_in_tray_requested({ "pelmor-gui", "--start-in-tray" }));
        for (auto const* value : { "1", "yes", "true", "TRUE" }) {
            test::ScopedEnv env("DOVU_START_IN_TRAY", value);
            EXPECT_TRUE(start_in_tray_requested({ "pelmor-gui" })) << value;
        }
        // Matching is exact: "true" and "TRUE" pass but "True" does not, and a switch with "=1"
        // attached is a different argument.
        for (auto const* value : { "YES", "True", "0", "" }) {
            test::ScopedEnv env("DOVU_START_IN_TRAY", value);
            EXPECT_FALSE(start_in_tray_requested({ "pelmor-gui", "--start-in-tray=1" })) << value;
        }
    }

} // namespace
} // namespace pelmor
