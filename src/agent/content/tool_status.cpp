/*
 * Tells ended tool calls from open ones by lower-casing the status and searching a fixed list for
 * it, so an unknown or empty status counts as open.
 */
#include "agent/content/tool_status.hpp"

#include "core/unicode_text.hpp"

#include <algorithm>
#include <array>

namespace pelmor {

namespace {

    constexpr std::array<std::string_view, 7> terminal_statuses
        = { "error", "failed", "complete", "completed", "canceled", "cancelled", "rejected" };

} // namespace

bool is_terminal_tool_status(std::string_view status)
{
    auto const lowered = ascii_lower(status);
    return std::ranges::find(terminal_statuses, std::string_view(lowered)) != terminal_statuses.end();
}

} // namespace pelmor
