#pragma once

#include "agent/acp/session_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelmor::acp {

class AcpClient;

// The id of a JSON-RPC request: a number or a string. The agent's own requests that wait for
// the user reach the session manager under a number the connection hands out (the agent's id
// when it is an unsigned integer); the reply goes back under the id the agent sent, so an
// agent that uses string ids is answered in kind.
using RpcId = nlohmann::json;

// One answer choice of a question.
struct AskUserOption {
    std::string id;
    std::string label;
    std::optional<std::string> description;
    bool operator==(AskUserOption const&) const = default;
};

// One question the agent puts to the user.
struct AskUserQuestion {
    std::string id;
    std::string question;
    std::vector<AskUserOption> options;
    bool multi_select = false;
    bool operator==(AskUserQuestion const&) const = default;
};

struct PermissionRequest {
    RpcId rpc_id = 0;
    std::string tool_call_id;
    std::string tool_name;
    std::string title;
    nlohmann::json options = nlohmann::json::array();
    nlohmann::json params;
};

struct UsageSnapshot {
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> system_tokens;
    std::optional<std::uint64_t> tools_tokens;
    std::optional<std::uint64_t> history_tokens;
    std::optional<std::uint64_t> cached_read_tokens;
    std::optional<std::uint64_t> cache_creation_tokens;
    std::optional<std::uint64_t> reasoning_tokens;
    std::optional<std::uint64_t> cost_usd_ticks;
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> percentage;
    std::string source;
    bool operator==(UsageSnapshot const&) const = default;
};

struct CompactionSnapshot {
    std::string trigger;
    std::optional<std::uint64_t> tokens_before;
    std::optional<std::uint64_t> tokens_after;
    std::optional<std::string> summary_preview;
    std::optional<std::string> note;
    bool operator==(CompactionSnapshot const&) const = default;
};

struct GoalProgress {
    std::optional<std::string> goal_id;
    std::optional<std::string> current_subagent_role;
    std::optional<std::string> current_deliverable_title;
    std::optional<std::uint32_t> completed_deliverables;
    std::optional<std::uint32_t> total_deliverables;
    std::optional<bool> verifying_completion;
    std::optional<std::string> last_classifier_verdict;
    nlohmann::json update;
};

// The variants of AgentEvent, in their fixed order.
namespace event {

    struct SessionInfo {
        std::string backend;
        std::optional<std::string> agent_session_id;
        std::optional<std::string> model_id;
    };
    struct TextChunk {
        std::string text;
        std::optional<std::string> message_id;
        bool thought = false;
        bool done = false;
    };
    struct ToolCall {
        std::string tool_call_id;
        std::string title;
        std::string kind;
        std::string status;
        nlohmann::json raw_update;
    };
    struct TaskFinished {
        std::string task_id;
    };
    // The three requests that wait for the user name the connection they came from, so a
    // request that reaches no chat can still be answered there.
    struct Plan {
        std::optional<RpcId> rpc_id;
        std::optional<std::string> body;
        std::optional<std::string> tool_call_id;
        nlohmann::json entries = nlohmann::json::array();
        std::weak_ptr<AcpClient> origin;
    };
    struct AskUser {
        std::vector<AskUserQuestion> questions;
        std::optional<std::string> tool_call_id;
        nlohmann::json params;
        RpcId rpc_id = 0;
        std::weak_ptr<AcpClient> origin;
    };
    struct Permission {
        PermissionRequest request;
        std::weak_ptr<AcpClient> origin;
    };
    struct PromptComplete {
        std::string stop_reason;
        bool from_rpc_result = false;
    };
    struct Retry {
        std::string reason;
        std::string status;
        std::uint32_t attempt = 0;
        std::uint32_t max_retries = 0;
    };
    struct ContextCompact {
        CompactionSnapshot snapshot;
    };
    struct Usage {
        UsageSnapshot snapshot;
    };
    struct AgentError {
        SessionError error;
    };
    struct StderrLine {
        std::string line;
    };
    struct Hook {
        std::string kind;
        std::string event_name;
        std::string detail;
        std::optional<std::string> tool_name;
        nlohmann::json raw_update;
        std::optional<bool> outcome;
    };
    struct Goal {
        GoalProgress progress;
    };
    struct AgentExited { };

} // namespace event

// Everything an agent connection reports to the session manager.
using AgentEvent = std::variant<event::SessionInfo, event::TextChunk, event::ToolCall, event::TaskFinished, event::Plan,
    event::AskUser, event::Permission, event::PromptComplete, event::Retry, event::ContextCompact, event::Usage,
    event::AgentError, event::StderrLine, event::Hook, event::Goal, event::AgentExited>;

struct AgentEventEnvelope {
    std::optional<std::string> session_id;
    AgentEvent event;
};

namespace detail {
    struct EventChannelState;
}

// The sending end of a connection's event channel. Copies share the channel; the channel
// closes for the receiver once every sender is gone and the queue is drained. A send
// never waits, and a send after the receiver is gone drops the event silently.
class AgentEventSender {
public:
    AgentEventSender() = default;
    void send(AgentEventEnvelope envelope) const;
    void send(std::optional<std::string> session_id, AgentEvent event) const;

private:
    friend std::pair<AgentEventSender, class AgentEventReceiver> make_event_channel(
        boost::asio::any_io_executor executor);
    friend class AgentEventHold;
    struct Token;
    std::shared_ptr<Token> m_token;
};

// While one lives, sends on the channel queue their events without waking the receiver;
// flush() and the end of the hold wake it once for all of them. The reader holds the channel
// over a run of lines it routes without waiting, so a receiver on another thread is woken per
// batch rather than per line. Never hold across a wait.
class AgentEventHold {
public:
    explicit AgentEventHold(AgentEventSender const& sender);
    ~AgentEventHold();
    AgentEventHold(AgentEventHold const&) = delete;
    AgentEventHold& operator=(AgentEventHold const&) = delete;
    // True when a receiver that was waiting has been woken.
    bool flush();

private:
    std::shared_ptr<detail::EventChannelState> m_state;
};

// The one receiving end. Unbounded: events queue up until received.
class AgentEventReceiver {
public:
    AgentEventReceiver() = default;
    AgentEventReceiver(AgentEventReceiver&&) noexcept = default;
    AgentEventReceiver& operator=(AgentEventReceiver&&) noexcept = default;
    ~AgentEventReceiver();

    // The next event, or nullopt once every sender is gone and nothing is left.
    boost::asio::awaitable<std::optional<AgentEventEnvelope>> receive();

    // Blocking form for threads outside the I/O loop: the next event, or nullopt when the
    // channel closed or `timeout` passed (closed() tells which).
    std::optional<AgentEventEnvelope> receive_for(std::chrono::milliseconds timeout);

    // True when every sender is gone and the queue is empty.
    [[nodiscard]] bool closed() const;

private:
    friend std::pair<AgentEventSender, AgentEventReceiver> make_event_channel(boost::asio::any_io_executor executor);
    std::shared_ptr<detail::EventChannelState> m_state;
};

// A new unbounded channel whose receiver waits on `executor`.
[[nodiscard]] std::pair<AgentEventSender, AgentEventReceiver> make_event_channel(boost::asio::any_io_executor executor);

// The variant's name ("TextChunk"), for logs and tests.
[[nodiscard]] std::string_view event_name(AgentEvent const& event);

} // namespace pelmor::acp
