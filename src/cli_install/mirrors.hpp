#pragma once

#include <array>
#include <string_view>

namespace pelmor {

// The maker's site, without a trailing slash: install script, documentation and the
// application's release manifest live under it.
inline constexpr std::string_view maker_site_base = "https://pelmor.dev";

// The two download mirror bases of the agent tool, in the order an install tries them (the
// maker's site, then the public storage bucket), each without a trailing slash.
inline constexpr std::array<std::string_view, 2> cli_mirrors = {
    "https://pelmor.dev/cli",
    "https://storage.googleapis.com/pelmor-releases/cli",
};

} // namespace pelmor
