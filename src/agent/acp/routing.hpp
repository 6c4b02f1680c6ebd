#pragma once

#include "agent/acp/client.hpp"
#include "agent/acp/extension_names.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::acp {

// A reply the client writes by itself while routing a line.
struct SelfReply {
    enum class Kind { cancel_questions, refusal };
    Kind kind;
    std::string method;
    nlohmann::json message;
};

// Reads an incoming JSON-RPC id: an unsigned integer or a text of decimal digits (an
// optional leading "+"). Anything else is no id.
[[nodiscard]] std::optional<std::uint64_t> json_rpc_id(nlohmann::json const& message);

// Decides what one line from the agent is and routes it: responses resolve waiting
// requests, agent requests become events, notifications are applied. Returns the reply
// the client must write by itself, if any. Runs on the reader, one line at a time.
[[nodiscard]] std::optional<SelfReply> route_agent_line(
    std::shared_ptr<AcpClient> const& client, std::string_view line);

// Writes a reply the router produced (logging a failure).
boost::asio::awaitable<void> write_self_reply(std::shared_ptr<AcpClient> client, SelfReply const& reply);

// route_agent_line, then writes the self-written reply (logging a failure).
boost::asio::awaitable<void> handle_agent_line(std::shared_ptr<AcpClient> client, std::string_view line);

// After the agent's completion notice: completes the still-waiting session/prompt requests
// that were pending when it was armed, once the agent has been quiet for the delay.
void arm_prompt_complete_fallback(
    std::shared_ptr<AcpClient> client, std::optional<std::string> session_filter, std::string stop_reason);

inline constexpr std::chrono::seconds prompt_complete_fallback_delay { 3 };

// The text for the value of a response's "error" key.
[[nodiscard]] std::string rpc_error_text(nlohmann::json const& error);

// Turns the params of one session/update notification into events (6.108).
void handle_session_update(AcpClient& client, nlohmann::json const& params);

} // namespace pelmor::acp
