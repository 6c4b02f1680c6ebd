#pragma once

#include "core/result.hpp"
#include "foundation/http/http_client.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether a newer release of the application is out: the maker's release manifest
// (latest-gui.json), its mirror, the code host's latest-release API and last its release page
// through the page's redirect. The check only reads; nothing is kept between checks.
namespace pelmor {

struct AppUpdateInfo {
    std::string current_version;
    std::string latest_version;
    bool update_available { false };
    std::optional<std::string> release_name;
    std::string html_url;
    std::optional<std::string> published_at;
    std::optional<std::string> body;
    std::vector<std::string> asset_names;
    std::optional<std::string> download_url;
    std::optional<std::string> download_name;
};

[[nodiscard]] nlohmann::ordered_json app_update_info_to_json(AppUpdateInfo const& info);

// The application's own version, as built in.
[[nodiscard]] std::string app_current_version();

// An address a check may use: https, or plain http to a loopback host (127.0.0.1, localhost,
// [::1]) as the parsed URL names it, so "http://localhost.evil" does not pass.
[[nodiscard]] bool update_url_allowed(std::string_view url);

// True only when `latest` is a version strictly after `current`.
[[nodiscard]] bool app_version_newer(std::string_view latest, std::string_view current);

[[nodiscard]] std::string release_http_error_text(int status, std::string_view body);

[[nodiscard]] Result<AppUpdateInfo> parse_latest_gui_manifest(std::string const& current, nlohmann::json const& manifest);

[[nodiscard]] std::optional<std::string> release_tag_from_url(std::string_view url);
[[nodiscard]] std::string resolve_location_url(std::string_view base, std::string_view location);
[[nodiscard]] AppUpdateInfo update_info_from_tag(std::string const& current, std::string_view tag, std::string page);

// The whole check. Blocking (several requests, one after another).
[[nodiscard]] Result<AppUpdateInfo> check_app_update();

// The release manifest address the updater reports: PELMOR_GUI_LATEST_URL, else the built-in.
[[nodiscard]] std::string app_update_manifest_endpoint();

} // namespace pelmor
