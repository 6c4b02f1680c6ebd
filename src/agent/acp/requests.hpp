#pragma once

#include "agent/acp/client.hpp"
#include "agent/acp/session_error.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace pelmor::acp {

// Sends one JSON-RPC request and waits for its result, the end of the connection or the
// time-out, whichever comes first. Errors are the texts callers show and classify.
boost::asio::awaitable<Result<nlohmann::json>> acp_request(
    std::shared_ptr<AcpClient> client, std::string method, nlohmann::json params, unsigned timeout_secs);

// Sends session/cancel for the connection's open agent session ("no session" without one).
boost::asio::awaitable<Result<void>> acp_cancel(std::shared_ptr<AcpClient> client);

// Sends session/cancel for the given agent session.
boost::asio::awaitable<Result<void>> send_session_cancel(
    std::shared_ptr<AcpClient> client, std::string session_id);

// {"jsonrpc":"2.0","id":id,"result":result}, the id echoed as the agent sent it.
[[nodiscard]] nlohmann::json jsonrpc_result_message(RpcId const& id, nlohmann::json result);

// A SessionError for a failed step: "<context>: <error>" plus the stderr tail; the code
// by the coarse rules of the handshake and session opening.
[[nodiscard]] SessionError classify_agent_error(
    AcpClient const& client, std::string_view context, std::string_view error);

// ---- session requests

// The agent session an open produced, and whether it took over an existing conversation.
struct OpenedSession {
    std::string agent_session_id;
    bool resumed = false;
};

// The MCP server list of a working folder, built on the blocking pool. Extensions plug in
// here; without them a session gets no servers.
using McpServerSource = std::function<nlohmann::json(std::string const& cwd)>;
void set_mcp_server_source(McpServerSource source);
// The list a new agent session of `cwd` receives (empty without a source or when it throws).
// Blocks: run it on the blocking pool.
[[nodiscard]] nlohmann::json session_mcp_server_list(std::string const& cwd);

// Re-copies the signed-in auth file into the agent home before the authenticate retry.
// Accounts plug in here; without it the retry goes out unchanged.
using AuthResync = std::function<Result<void>()>;
void set_auth_resync(AuthResync resync);

// initialize (45 s), then authenticate with the cached token (12 s, once more after an auth
// re-sync). Only a failed initialize fails; the result is initialize's.
boost::asio::awaitable<std::expected<nlohmann::json, SessionError>> acp_initialize_and_authenticate(
    std::shared_ptr<AcpClient> client);

// Model id → total context tokens, learned from the agents' initialize replies.
[[nodiscard]] std::map<std::string, std::uint64_t> live_context_windows();

// Opens, loads or forks the agent-side session on an initialised connection.
boost::asio::awaitable<std::expected<OpenedSession, SessionError>> acp_open_session(
    std::shared_ptr<AcpClient> client, std::string cwd, std::optional<std::string> resume_id, bool fork);

// Handshake, then acp_open_session in the connection's working folder.
boost::asio::awaitable<std::expected<OpenedSession, SessionError>> open_agent_session(
    std::shared_ptr<AcpClient> client, std::optional<std::string> resume_id, bool fork);

// Limits of the prompt request: idle (restarted by each update notification, stopped while a
// request of the agent's that arrived during this prompt waits for the user, and restarted when
// that request ends), absolute, and the check interval.
struct PromptLimits {
    std::chrono::seconds idle { 600 };
    std::chrono::seconds absolute { 14400 };
    std::chrono::seconds tick { 5 };
};

// Sends session/prompt and waits for the turn's end. A successful prompt ends in exactly one
// empty done TextChunk followed by one PromptComplete from the result, on the connection's
// event channel: the router raises them with the agent's answer, this call only when the answer
// came through the completion fallback. A failure raises neither.
boost::asio::awaitable<std::expected<void, SessionError>> acp_prompt(
    std::shared_ptr<AcpClient> client, std::string agent_session_id, std::string prompt_text, PromptLimits limits = {});

boost::asio::awaitable<Result<void>> acp_set_model(
    std::shared_ptr<AcpClient> client, std::string agent_session_id, std::string model_id);
// Tries the candidate ids of the mode in turn; answers the one the agent accepted.
boost::asio::awaitable<Result<std::string>> acp_set_mode(
    std::shared_ptr<AcpClient> client, std::string agent_session_id, std::string mode);
boost::asio::awaitable<Result<nlohmann::json>> acp_rewind(
    std::shared_ptr<AcpClient> client, std::string agent_session_id, std::uint32_t prompt_index, bool restore_files);

[[nodiscard]] std::vector<std::string> mode_candidates(std::string_view mode);

// Completes every outstanding session/prompt request of the connection with `error`, so the
// task waiting on a prompt stops waiting for an agent that was told to give up.
void fail_pending_prompts(AcpClient& client, std::string const& error);

// ---- replies to the agent's requests

boost::asio::awaitable<Result<void>> send_permission_reply(
    std::shared_ptr<AcpClient> client, RpcId request_id, std::optional<std::string> option_id);
boost::asio::awaitable<Result<void>> reply_ask_user_question(
    std::shared_ptr<AcpClient> client, RpcId request_id, std::optional<nlohmann::json> answers);
boost::asio::awaitable<Result<void>> reply_exit_plan_mode(
    std::shared_ptr<AcpClient> client, RpcId request_id, std::string decision, std::optional<std::string> feedback);

} // namespace pelmor::acp
