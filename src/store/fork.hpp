#pragma once

#include "core/result.hpp"
#include "store/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pelmor {

struct SessionForkArgs {
    std::string source_id;
    std::optional<std::uint32_t> through_user_prompt_index;
    std::optional<std::string> title;
    bool fork_agent_session = false;
};

// Makes a new chat that continues `source_id`: its settings and its conversation (whole, or
// cut after the given user prompt) with new message ids fork-<8 chars of the new id>-<n>.
// Fails with "session not found: <id>", "user prompt index out of range: <n>" or a store
// error text (nothing is rolled back).
[[nodiscard]] Result<SessionMeta> fork_session(SessionForkArgs const& args);

// The title of a fork: the given title trimmed when not blank, else the source title (or
// "chat") with a single "Fork of " in front.
[[nodiscard]] std::string fork_title(std::string_view source_title, std::optional<std::string_view> given);

} // namespace pelmor
