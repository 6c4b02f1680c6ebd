#pragma once

// Whether a tool permission request is approved without asking the user.

#include "foundation/settings/permission_policy.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pelmor {

struct ToolPermissionRequest {
    PermissionPolicy policy = PermissionPolicy::ask;
    std::set<std::string> const* allowed_scopes = nullptr; // the keys the user allowed for the chat
    std::string_view scope_key {};
    std::optional<std::string_view> working_folder {}; // the chat's project folder
    std::string_view path {}; // the file the call names, or empty
    std::string_view tool_name {};
    std::string_view command {}; // the shell command of the call, or empty
};

// True when the request is approved at once. Anything outside the working folder needs the
// always-approve policy; deny and don't-ask never approve; then the user's allowed scopes, edit
// tools under accept-edits, and a single download command writing inside the folder.
[[nodiscard]] bool classify_tool_permission(ToolPermissionRequest const& request);

// True when the path lies outside the working folder (a bare name, blank or "*" is inside).
[[nodiscard]] bool path_escapes_root(std::filesystem::path const& working_folder, std::string_view path);

// True when some word of the (lower-cased) command names the program.
[[nodiscard]] bool command_invokes(std::string_view command, std::string_view program);

// The next word of a shell command from `at` (quotes group, no escapes), moving `at` past it;
// nothing for a blank word, "-" or the end of the text.
[[nodiscard]] std::optional<std::string> next_shell_word(std::string_view text, std::size_t& at);

// The path with "." and ".." resolved without reading the disk.
[[nodiscard]] std::filesystem::path normalize_path_lexically(std::filesystem::path const& path);

} // namespace pelmor
