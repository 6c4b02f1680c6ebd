#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The records that carry the agent's questions to the user: the `session://permission` payload
// and the question list of `session://ask_user`. The front end builds its dialogs from them and
// answers with `rpcId`, so keys and their order are fixed.
namespace pelmor {

// The permission dialog shows at most this many characters of the tool call's JSON.
inline constexpr std::size_t permission_preview_max_chars = 2000;

// The `session://permission` payload. No key is ever left out.
struct PermissionRequestEvent {
    std::uint64_t rpc_id = 0;
    std::string session_id;
    std::string tool_call_id; // As the agent sent it; may be empty.
    std::string tool_name;
    std::string title;
    std::string preview; // See `permission_preview`.
    std::string scope_key; // "<tool name>:<target key>".
    nlohmann::json options; // The agent's option list exactly as received.
};

[[nodiscard]] nlohmann::ordered_json permission_request_payload(PermissionRequestEvent const& event);

// Sends `session://permission`. Emission is fire-and-forget.
void emit_permission_request(PermissionRequestEvent const& event);

// The first characters (never bytes) of the compact JSON text of a request's tool call.
[[nodiscard]] std::string permission_preview(nlohmann::json const& tool_call);

// One answer choice as JSON: `id`, `label`, and `description` only when there is one.
[[nodiscard]] nlohmann::ordered_json ask_user_option_json(
    std::string_view id, std::string_view label, std::optional<std::string> const& description);

// The question list of `session://ask_user`, in the agent's order. `Questions` is a range of
// the parsed question records of the agent protocol client (fields `id`, `question`,
// `options` with `id`, `label`, `description`, and `multi_select`); taking them by shape keeps
// this module free of the client's headers.
template<typename Questions>
[[nodiscard]] nlohmann::ordered_json ask_user_questions_json(Questions const& questions)
{
    auto list = nlohmann::ordered_json::array();
    for (auto const& question : questions) {
        auto options = nlohmann::ordered_json::array();
        for (auto const& option : question.options)
            options.push_back(ask_user_option_json(option.id, option.label, option.description));
        list.push_back({
            { "id", question.id },
            { "question", question.question },
            { "options", std::move(options) },
            { "multiSelect", question.multi_select },
        });
    }
    return list;
}

// The whole `session://ask_user` payload: `rpcId`, `sessionId`, `toolCallId` (null when
// absent) and the question list.
[[nodiscard]] nlohmann::ordered_json ask_user_payload(std::uint64_t rpc_id, std::string_view session_id,
    std::optional<std::string_view> tool_call_id, nlohmann::ordered_json questions);

} // namespace pelmor
