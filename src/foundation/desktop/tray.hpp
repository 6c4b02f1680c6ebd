#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The tray's fixed texts of one language.
struct TrayTexts {
    std::string_view recent_label;
    std::string_view empty_label;
    std::string_view untitled_label;
    std::string_view more_label;
    std::string_view settings_label;
    std::string_view doctor_label;
    std::string_view account_label;
    std::string_view new_chat_label;
    std::string_view open_app_label;
    std::string_view quit_label;
    std::string_view tooltip_base;
    std::string_view usage_with_time;
    std::string_view usage_without_time;
    std::string_view usage_unknown;
};

// Indexed by the host language: 0 Simplified Chinese, 1 Traditional Chinese, 2 English.
[[nodiscard]] TrayTexts const& tray_texts(int language_index);

// The template with "{pct}" replaced by the percent rounded half-to-even and then
// "{time}" by the time, each only when given.
[[nodiscard]] std::string fill_usage_label(
    std::string_view template_text, std::optional<double> percent, std::optional<std::string> const& time);

// The usage line from "account_billing_cache.json" in the application home.
[[nodiscard]] std::string tray_usage_line(TrayTexts const& texts, std::filesystem::path const& app_home);

// The tooltip for a number of busy chats: "Pelmor" or "Pelmor · 3".
[[nodiscard]] std::string tray_busy_tooltip(TrayTexts const& texts, std::uint32_t count);

// What the menu is built from: chats in list order, projects for their names.
struct TrayChat {
    std::string id;
    std::string title;
    std::optional<std::string> project_id;
    bool archived = false;
};
struct TrayProject {
    std::string id;
    std::string name;
};

struct TrayMenuItem {
    enum class Kind { item, separator, submenu };
    Kind kind = Kind::item;
    std::string id;
    std::string text;
    bool enabled = true;
    std::vector<TrayMenuItem> children;
};

// The whole tray menu, top to bottom (recent chats, More, usage, New Chat, Open, Quit).
[[nodiscard]] std::vector<TrayMenuItem> build_tray_menu(TrayTexts const& texts, std::vector<TrayChat> const& chats,
    std::vector<TrayProject> const& projects, std::string usage_line);

// What a click on a tray menu item does after the main window is shown.
struct TrayAction {
    bool show_window = false;
    std::optional<std::string> event; // emitted to the page
    nlohmann::json payload;
    bool begin_quit = false;
};
[[nodiscard]] TrayAction tray_menu_action(std::string_view item_id);

} // namespace pelmor
