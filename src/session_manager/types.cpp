#include "session_manager/types.hpp"

#include "platform/env.hpp"

namespace pelmor {

std::string_view session_state_wire_text(SessionState state)
{
    switch (state) {
    case SessionState::idle:
        return "idle";
    case SessionState::connecting:
        return "connecting";
    case SessionState::ready:
        return "ready";
    case SessionState::streaming:
        return "streaming";
    case SessionState::awaiting_permission:
        return "awaiting_permission";
    case SessionState::disconnected:
        return "disconnected";
    }
    return "idle";
}

std::string_view session_state_log_text(SessionState state)
{
    switch (state) {
    case SessionState::idle:
        return "Idle";
    case SessionState::connecting:
        return "Connecting";
    case SessionState::ready:
        return "Ready";
    case SessionState::streaming:
        return "Streaming";
    case SessionState::awaiting_permission:
        return "AwaitingPermission";
    case SessionState::disconnected:
        return "Disconnected";
    }
    return "Idle";
}

std::string_view session_error_code_text(SessionErrorCode code)
{
    static constexpr std::string_view texts[] = { "CLI_NOT_FOUND", "AUTH_FAILED", "NETWORK_PROVIDER", "AGENT_CRASHED",
        "QUOTA_EXCEEDED", "CONNECT_FAILED", "PROCESS_LIMIT", "CLI_TOO_OLD", "SANDBOX_BLOCKED" };
    return texts[static_cast<std::size_t>(code)];
}

static nlohmann::ordered_json optional_text(std::optional<std::string> const& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json session_state_to_json(SessionStateView const& view)
{
    nlohmann::ordered_json json;
    json["sessionId"] = optional_text(view.session_id);
    json["agentSessionId"] = optional_text(view.agent_session_id);
    json["state"] = session_state_wire_text(view.state);
    if (view.last_error) {
        nlohmann::ordered_json error;
        error["code"] = session_error_code_text(view.last_error->code);
        error["message"] = view.last_error->message;
        json["lastError"] = error;
    } else {
        json["lastError"] = nullptr;
    }
    json["streamingMessageId"] = optional_text(view.streaming_message_id);
    json["backend"] = view.backend;
    json["modelId"] = optional_text(view.model_id);
    json["projectPath"] = optional_text(view.project_path);
    json["title"] = view.title;
    return json;
}

SessionStateView runtime_state_view(SessionRuntime const& runtime)
{
    SessionStateView view;
    view.session_id = runtime.session_id;
    view.agent_session_id = runtime.meta.agent_session_id;
    view.state = runtime.state;
    view.last_error = runtime.last_error;
    view.streaming_message_id = runtime.streaming_message_id;
    view.backend = runtime.backend;
    view.model_id = runtime.model_id;
    view.project_path = runtime.project_path;
    view.title = runtime.meta.title;
    return view;
}

std::string default_backend()
{
    auto mock = platform::env_text("PELMOR_GUI_ACP");
    return mock && *mock == "mock" ? "mock_acp" : "pelmor_agent_stdio";
}

} // namespace pelmor
