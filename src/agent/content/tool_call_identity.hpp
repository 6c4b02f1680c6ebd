#pragma once

#include "agent/acp/extension_names.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Stable identity (kind, name), display titles and journal labels of the agent's tool calls.
// The agent fills tool-call updates loosely, so every rule here falls through to the next
// when a member is missing, of another type or blank. Pure functions: no lock, no I/O.
namespace pelmor {

// The agent vendor's namespace: the key of its member inside `_meta` objects.
inline constexpr std::string_view agent_vendor_namespace = acp::vendor_prefix;

// Titles in journal labels and on screen are clipped to this many characters.
inline constexpr std::size_t tool_title_max_chars = 240;
// The "input:" line of a label is clipped to this many characters, and so is its detail line.
inline constexpr std::size_t tool_input_max_chars = 400;

struct ToolIdentity {
    std::string kind; // Never empty.
    std::string name; // Never empty.
};

// Derives the kind and name of a tool call from its update and the hints remembered for it.
[[nodiscard]] ToolIdentity resolve_tool_identity(
    nlohmann::json const& update, std::string_view name_hint, std::string_view kind_hint);

// The tool family ("web_fetch", "web_search", "search_tool", "use_tool") of a kind and name;
// otherwise the trimmed kind as it came (empty when the kind is empty).
[[nodiscard]] std::string canonical_tool_kind(std::string_view kind, std::string_view name);

// The short title shown for a tool step; generic names give way to the target or detail.
[[nodiscard]] std::string tool_display_title(std::string_view name, std::string_view kind,
    std::optional<std::string_view> detail, std::optional<std::string_view> target);

// Collapses runs of white space into single blanks, then keeps at most `max_chars` characters.
[[nodiscard]] std::string collapse_and_clip(std::string_view text, std::size_t max_chars);

// True when `candidate` should replace the tool-step label stored as `current`.
[[nodiscard]] bool is_richer_tool_label(std::string_view current, std::string_view candidate);

// The kind written into a step's label: the tool name remembered for the call when it says
// more than "tool", else the kind text.
[[nodiscard]] std::string tool_label_kind(std::string_view remembered_tool_name, std::string_view kind_text);

// What a tool-step label is built from. Optional lines are left out when absent.
struct ToolStepLabelParts {
    std::string_view status;
    std::string_view label_kind;
    std::string_view title;
    std::optional<std::string_view> input;
    std::optional<std::string_view> detail;
    std::optional<std::string_view> target;
};

// The journal content standing for one tool call:
// "tool_step|<status>|<label kind>|<title>" then optional "input:", detail and target lines.
[[nodiscard]] std::string tool_step_label(ToolStepLabelParts const& parts);

} // namespace pelmor
