#pragma once

#include "app/embedded_assets.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The page's content security policy as configured, before the per-response additions.
[[nodiscard]] std::string_view content_security_policy();

// Placeholders in a page that each response replaces with a fresh nonce.
inline constexpr std::string_view script_nonce_placeholder = "__PELMOR_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__PELMOR_STYLE_NONCE__";

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy; // HTML responses only
};

// Serves one request path of the page from the embedded files: "/" and unknown paths fall
// back (key + ".html", key + "/index.html", "/index.html"); HTML gets the policy with a
// fresh nonce per placeholder and the build-time script hashes. 404 only when not even
// the entry page exists.
[[nodiscard]] AssetResponse serve_app_asset(EmbeddedAssets const& assets, std::string_view request_path);

// Fills the nonce placeholders of one HTML page and extends the policy to match.
[[nodiscard]] std::pair<std::string, std::string> apply_nonces(
    std::string html, std::string_view policy, std::vector<std::string_view> const& script_hashes);

// The local-file scheme's scope: true when `path` may be served. The path is made
// absolute and canonical (symbolic links and "..") before the checks; the deny patterns
// and the application's secret files always win. Served: what an allow pattern matches, and
// what lies inside an allowed root of the path scope (the application home, the trusted
// projects, picked files); wildcards and roots never reach into a dot-named folder or file
// below them.
[[nodiscard]] bool asset_scope_allows(std::filesystem::path const& path);

} // namespace pelmor
