#pragma once

#include <cstdint>
#include <string_view>

namespace pelmor {

// The application's permission policies, in the order of their codes (0 to 7).
enum class PermissionPolicy : std::uint8_t {
    ask,
    allow_once,
    allow_for_session,
    automatic, // "auto"
    dont_ask,
    accept_edits,
    deny,
    always_approve,
};

// Reads a permission-policy text in any of its spellings: trims Unicode white space, lowers
// ASCII letters and drops every "_" and "-" before matching ("allow-once", "AcceptEdits",
// "bypassPermissions", "yolo" …). Anything unrecognised, the empty text included, is ask.
[[nodiscard]] PermissionPolicy parse_permission_policy(std::string_view text);

// The canonical text: "ask", "allow_once", "allow_for_session", "auto", "dont_ask",
// "accept_edits", "deny" or "always_approve".
[[nodiscard]] std::string_view permission_policy_name(PermissionPolicy policy);

} // namespace pelmor
