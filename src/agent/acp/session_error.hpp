#pragma once

#include "session_manager/types.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace pelmor {

// {"code": "...", "message": "..."}
[[nodiscard]] nlohmann::json session_error_json(SessionError const& error);

namespace acp {

    // True when the text shows that the agent's sandbox could not be set up.
    [[nodiscard]] bool classify_sandbox_error(std::string_view text);

    // Sorts a free error text into a SessionError by fixed key phrases; the message is the
    // text unchanged. Used for failed turns and late error responses.
    [[nodiscard]] SessionError session_error_from_text(std::string_view text);

} // namespace acp
} // namespace pelmor
