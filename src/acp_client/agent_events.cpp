#include "acp_client/agent_events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace asio = boost::asio;

namespace pelmor::acp {

namespace detail {

    // The queue behind one channel. A doorbell (a one-slot channel) wakes an awaiting receiver;
    // a condition variable wakes a blocking one. Ringing a full doorbell is a no-op, so no wake
    // is ever lost and senders never wait.
    struct EventChannelState {
        explicit EventChannelState(asio::any_io_executor executor)
            : doorbell(std::move(executor), 1)
        {
        }

        void ring()
        {
            doorbell.try_send(boost::system::error_code {});
            ready.notify_one();
        }

        std::mutex mutex;
        std::deque<AgentEventEnvelope> queue;
        bool senders_gone = false;
        bool receiver_gone = false;
        std::condition_variable ready;
        asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell;
    };

} // namespace detail

// Held by every copy of one sender; the last copy to go closes the channel.
struct AgentEventSender::Token {
    explicit Token(std::shared_ptr<detail::EventChannelState> s)
        : state(std::move(s))
    {
    }
    Token(Token const&) = delete;
    Token& operator=(Token const&) = delete;
    std::shared_ptr<detail::EventChannelState> state;
    ~Token()
    {
        {
            std::lock_guard lock(state->mutex);
            state->senders_gone = true;
        }
        state->ring();
    }
};

void AgentEventSender::send(AgentEventEnvelope envelope) const
{
    if (!m_token)
        return;
    auto& state = *m_token->state;
    {
        std::lock_guard lock(state.mutex);
        if (state.receiver_gone)
            return;
        state.queue.push_back(std::move(envelope));
    }
    state.ring();
}

void AgentEventSender::send(std::optional<std::string> session_id, AgentEvent event) const
{
    send(AgentEventEnvelope { std::move(session_id), std::move(event) });
}

AgentEventReceiver::~AgentEventReceiver()
{
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    m_state->receiver_gone = true;
    m_state->queue.clear();
}

asio::awaitable<std::optional<AgentEventEnvelope>> AgentEventReceiver::receive()
{
    for (;;) {
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->queue.empty()) {
                auto envelope = std::move(m_state->queue.front());
                m_state->queue.pop_front();
                co_return envelope;
            }
            if (m_state->senders_gone)
                co_return std::nullopt;
        }
        auto [error] = co_await m_state->doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error && error != asio::experimental::error::channel_errors::channel_closed)
            co_return std::nullopt;
    }
}

std::optional<AgentEventEnvelope> AgentEventReceiver::receive_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state->mutex);
    m_state->ready.wait_for(lock, timeout, [&] { return !m_state->queue.empty() || m_state->senders_gone; });
    if (m_state->queue.empty())
        return std::nullopt;
    auto envelope = std::move(m_state->queue.front());
    m_state->queue.pop_front();
    return envelope;
}

bool AgentEventReceiver::closed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->senders_gone && m_state->queue.empty();
}

std::pair<AgentEventSender, AgentEventReceiver> make_event_channel(asio::any_io_executor executor)
{
    auto state = std::make_shared<detail::EventChannelState>(std::move(executor));
    AgentEventSender sender;
    sender.m_token = std::make_shared<AgentEventSender::Token>(state);
    AgentEventReceiver receiver;
    receiver.m_state = std::move(state);
    return { std::move(sender), std::move(receiver) };
}

std::string_view event_name(AgentEvent const& event)
{
    static constexpr std::string_view names[] = { "SessionInfo", "TextChunk", "ToolCall", "TaskFinished", "Plan",
        "AskUser", "PermissionRequest", "PromptComplete", "Retry", "ContextCompact", "Usage", "AgentError",
        "StderrLine", "Hook", "Goal", "AgentExited" };
    return names[event.index()];
}

} // namespace pelmor::acp
