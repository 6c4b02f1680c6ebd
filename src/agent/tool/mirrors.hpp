#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The built-in address of the maker's site, without a trailing slash: install script,
// documentation and the application's release manifest live under it. The environment
// variable PELMOR_GUI_MAKER_SITE_URL replaces it.
inline constexpr std::string_view default_maker_site_base = "https://pelmor.dev";

// The built-in download mirror bases of the agent tool, in the order an install tries them
// (the maker's site, then the public storage bucket). The environment variable
// PELMOR_GUI_CLI_MIRRORS (addresses separated by commas) replaces the list.
inline constexpr std::array<std::string_view, 2> default_cli_mirrors = {
    "https://pelmor.dev/cli",
    "https://storage.googleapis.com/pelmor-releases/cli",
};

inline constexpr char const* maker_site_env = "PELMOR_GUI_MAKER_SITE_URL";
inline constexpr char const* cli_mirrors_env = "PELMOR_GUI_CLI_MIRRORS";

// The address without the slashes at its end.
[[nodiscard]] std::string without_trailing_slashes(std::string_view text);

// The maker's site: PELMOR_GUI_MAKER_SITE_URL when it holds more than blanks, else the
// built-in address; trailing slashes removed. Read at every call.
[[nodiscard]] std::string maker_site_base();

// The mirror bases: the non-blank comma-separated entries of PELMOR_GUI_CLI_MIRRORS when there
// are any, else the built-in list; trailing slashes removed. Read at every call.
[[nodiscard]] std::vector<std::string> cli_mirror_bases();

// Whether an install may fetch `url`: an https URL, no user part and no "..", whose scheme,
// host and port equal those of a mirror base and whose path is the base's path or lies under
// it. Hosts are compared as parsed, so "https://pelmor.dev.evil/cli" never passes for
// "https://pelmor.dev/cli".
[[nodiscard]] bool is_allowed_cli_url(std::string_view url);

// The host label shown in messages: the URL without its scheme, up to the first "/".
[[nodiscard]] std::string url_host(std::string_view url);

// "1023 B", "2 KB", "5.0 MB".
[[nodiscard]] std::string format_byte_size(std::uint64_t bytes);

// The release's platform text ("linux-x86_64") and the name of its file for a version
// ("dovu-0.2.130-linux-x86_64", with the platform's executable ending where it has one).
[[nodiscard]] std::string cli_release_platform();
[[nodiscard]] std::string cli_release_file_name(std::string_view version);

} // namespace pelmor
