#include "session_manager/request_records.hpp"

#include "core/events.hpp"
#include "agent/content/agent_text.hpp"

namespace pelmor {

nlohmann::ordered_json permission_request_payload(PermissionRequestEvent const& event)
{
    return {
        { "rpcId", event.rpc_id },
        { "sessionId", event.session_id },
        { "toolCallId", event.tool_call_id },
        { "toolName", event.tool_name },
        { "title", event.title },
        { "preview", event.preview },
        { "scopeKey", event.scope_key },
        { "options", nlohmann::ordered_json(event.options) },
    };
}

void emit_permission_request(PermissionRequestEvent const& event)
{
    emit("session://permission", nlohmann::json(permission_request_payload(event)));
}

std::string permission_preview(nlohmann::json const& tool_call)
{
    // Text the agent sent that is not UTF-8 is replaced rather than allowed to throw.
    auto text = tool_call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.resize(agent_text::clip_chars(text, permission_preview_max_chars).size());
    return text;
}

nlohmann::ordered_json ask_user_option_json(
    std::string_view id, std::string_view label, std::optional<std::string> const& description)
{
    nlohmann::ordered_json option = { { "id", id }, { "label", label } };
    if (description)
        option["description"] = *description;
    return option;
}

nlohmann::ordered_json ask_user_payload(std::uint64_t rpc_id, std::string_view session_id,
    std::optional<std::string_view> tool_call_id, nlohmann::ordered_json questions)
{
    return {
        { "rpcId", rpc_id },
        { "sessionId", session_id },
        { "toolCallId", tool_call_id ? nlohmann::ordered_json(*tool_call_id) : nlohmann::ordered_json(nullptr) },
        { "questions", std::move(questions) },
    };
}

} // namespace pelmor
