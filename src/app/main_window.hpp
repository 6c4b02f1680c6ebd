#pragma once

#include "app/app_context.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The main window's geometry as the window-state file keeps it (physical pixels).
struct SavedMainGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool fullscreen = false;
};

// ".window-state.json" in the roaming application-data folder joined with the identifier.
[[nodiscard]] std::optional<std::filesystem::path> window_state_file();

// The "main" entry of a window-state document; nothing when any required key fails.
[[nodiscard]] std::optional<SavedMainGeometry> parse_saved_main_geometry(std::string_view text);

// Reads and parses the window-state file; nothing on any failure.
[[nodiscard]] std::optional<SavedMainGeometry> read_saved_main_geometry();

// Writes the "main" entry (other windows' entries are kept) through the locked atomic writer.
[[nodiscard]] Result<void> save_main_geometry(SavedMainGeometry const& geometry);

// A monitor's full rectangle in physical pixels and its scale factor.
struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double scale = 1.0;
};

// The configured window record changed by the saved geometry: hidden and unfocused at
// creation, centred without a usable geometry, sized (never below the minimum) and placed
// when a corner of the saved rectangle lies on a monitor. Corner arithmetic is done in 64
// bits, so a damaged file with huge values cannot overflow.
[[nodiscard]] WindowSettings place_main_window(WindowSettings window, std::optional<SavedMainGeometry> const& saved,
    std::vector<MonitorRect> const& monitors, double primary_scale);

// "light" or "dark": the `theme` setting when it says so, otherwise the desktop's preference
// (`desktop_prefers_light`: nothing when unknown, which gives dark).
[[nodiscard]] std::string resolve_boot_theme(std::string_view theme_setting, std::optional<bool> desktop_prefers_light);

// The script that runs before the page's own: the read-only theme global and `data-theme`.
[[nodiscard]] std::string boot_theme_script(std::string_view theme);

} // namespace pelmor
