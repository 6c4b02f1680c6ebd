#pragma once

#include "app/embedded_assets.hpp"
#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The window record the main window is created from (sizes in logical pixels).
struct WindowSettings {
    std::string label = "main";
    bool create = false; // the setup creates it, not the shell at start
    std::string url = "index.html";
    std::string title = "Pelmor";
    double width = 1200;
    double height = 800;
    std::optional<double> min_width = 900;
    std::optional<double> min_height = 600;
    std::optional<double> x;
    std::optional<double> y;
    bool center = true;
    bool visible = false;
    bool decorations = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool maximized = false;
    bool fullscreen = false;
    bool drag_drop_enabled = true;
    bool shadow = true;
};

struct AppConfiguration {
    std::string product_name = "Pelmor";
    std::string version = "0.1.2";
    std::string identifier = "com.pelmor.gui";
    std::vector<WindowSettings> windows;
    std::string frontend_folder = "../dist";
    std::string dev_url; // normalised after parsing
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    [[nodiscard]] std::string text() const;
    // Precedence by the Semantic Versioning rules (build metadata ignored).
    [[nodiscard]] int compare(SemanticVersion const& other) const;
};

// Semantic Versioning 2.0.0; the parser's message on failure.
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view crate_name;
};

struct RgbaImage {
    std::span<std::uint8_t const> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One grant of one built-in operation: windows by label pattern, local page only.
struct AccessEntry {
    std::vector<std::string> window_patterns;
    std::vector<std::regex> compiled_window_patterns;
    bool local_origin = true;
};

// Which of the shell's built-in operations ("plugin:<module>|<operation>") the page may
// call, from which windows. The program's own commands are not checked.
struct ResolvedAccess {
    std::map<std::string, std::vector<AccessEntry>> allow_list;
    std::map<std::string, std::vector<AccessEntry>> deny_list;
    bool check_app_commands = false;

    // Nothing when the call may run; otherwise "Command <key> not allowed by ACL".
    [[nodiscard]] std::optional<std::string> refusal(
        std::string_view key, std::string_view window_label, bool local_origin) const;
};

struct AppContext {
    AppConfiguration config;
    PackageInfo package_info;
    std::optional<RgbaImage> default_window_icon;
    ResolvedAccess access;
    EmbeddedAssets assets;
};

// Builds the context from constants and the given assets. Fails only when a constant is
// malformed (the development address, the version text, a window pattern).
[[nodiscard]] Result<AppContext> generate_context(EmbeddedAssets assets);

// Runs generate_context on its own thread with an 8 MiB stack and waits for it. A failure
// is recorded in the panic log, one line goes to standard error and the process ends with
// exit status 101.
[[nodiscard]] AppContext generate_context_on_big_stack(EmbeddedAssets assets);

// Glob match of a whole window label: "*" matches any run of characters.
[[nodiscard]] std::regex compile_window_pattern(std::string_view pattern);

} // namespace pelmor
