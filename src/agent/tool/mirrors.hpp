#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

struct AppSettings;

// The built-in address of the maker's site, without a trailing slash: install script,
// documentation and the application's release manifest live under it. The setting
// `makerSiteUrl` replaces it.
inline constexpr std::string_view default_maker_site_base = "https://pelmor.dev";

// The built-in download mirror bases of the agent tool, in the order an install tries them
// (the maker's site, then the public storage bucket). The setting `cliMirrorUrls` replaces
// the list.
inline constexpr std::array<std::string_view, 2> default_cli_mirrors = {
    "https://pelmor.dev/cli",
    "https://storage.googleapis.com/pelmor-releases/cli",
};

// The maker's site of these settings: `makerSiteUrl` when it holds more than blanks, else the
// built-in address; trailing slashes removed.
[[nodiscard]] std::string maker_site_base(AppSettings const& settings);

// The mirror bases of these settings: the non-blank entries of `cliMirrorUrls` when there are
// any, else the built-in list; trailing slashes removed.
[[nodiscard]] std::vector<std::string> cli_mirror_bases(AppSettings const& settings);

} // namespace pelmor
