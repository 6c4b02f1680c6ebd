#include "agent/acp/agent_events.hpp"

#include "agent/acp/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace asio = boost::asio;

namespace pelmor::acp {

namespace detail {

    // The queue behind one channel. An awaiting receiver parks in `waiters`, a blocking one on
    // `ready`; both are woken only when something arrived for them, and senders never wait.
    // While the reader holds the channel (routing a run of lines) wake-ups are owed rather
    // than sent, and paid at its next flush: a receiver on another thread then takes a batch
    // per wake-up instead of being woken for every line.
    struct EventChannelState {
        WaitList waiters; // its mutex guards everything below
        std::deque<AgentEventEnvelope> queue;
        bool senders_gone = false;
        bool receiver_gone = false;
        int holds = 0;
        bool wake_owed = false;
        std::condition_variable ready;

        // Wakes the receiver now (`now`) or, while held, at the next flush.
        template<typename Change>
        void update(Change change)
        {
            bool woke = false;
            waiters.update([&] {
                if (!change())
                    return false;
                if (holds > 0) {
                    wake_owed = true;
                    return false;
                }
                woke = true;
                return true;
            });
            if (woke)
                ready.notify_one();
        }

        // True when a parked receiver was woken.
        bool pay_owed_wake()
        {
            bool owed = false;
            bool woke = waiters.update([&] {
                owed = wake_owed;
                wake_owed = false;
                return owed;
            });
            if (owed)
                ready.notify_one();
            return woke;
        }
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
        state->update([&] {
            state->senders_gone = true;
            state->holds = 0;
            return true;
        });
    }
};

void AgentEventSender::send(AgentEventEnvelope envelope) const
{
    if (!m_token)
        return;
    auto& state = *m_token->state;
    state.update([&] {
        if (state.receiver_gone)
            return false;
        state.queue.push_back(std::move(envelope));
        return true;
    });
}

void AgentEventSender::send(std::optional<std::string> session_id, AgentEvent event) const
{
    send(AgentEventEnvelope { std::move(session_id), std::move(event) });
}

AgentEventHold::AgentEventHold(AgentEventSender const& sender)
    : m_state(sender.m_token ? sender.m_token->state : nullptr)
{
    if (!m_state)
        return;
    std::lock_guard lock(m_state->waiters.mutex());
    ++m_state->holds;
}

AgentEventHold::~AgentEventHold()
{
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->waiters.mutex());
        if (m_state->holds > 0)
            --m_state->holds;
    }
    m_state->pay_owed_wake();
}

bool AgentEventHold::flush()
{
    return m_state && m_state->pay_owed_wake();
}

AgentEventReceiver::~AgentEventReceiver()
{
    if (!m_state)
        return;
    std::lock_guard lock(m_state->waiters.mutex());
    m_state->receiver_gone = true;
    m_state->queue.clear();
}

asio::awaitable<std::optional<AgentEventEnvelope>> AgentEventReceiver::receive()
{
    auto* state = m_state.get();
    auto arrived = [state] { return !state->queue.empty() || state->senders_gone; };
    for (;;) {
        // Whatever is queued is taken at once; only an empty queue parks the receiver, so a
        // backlog costs no trip through the executor per event.
        {
            std::lock_guard lock(state->waiters.mutex());
            if (!state->queue.empty()) {
                auto envelope = std::move(state->queue.front());
                state->queue.pop_front();
                co_return envelope;
            }
            if (state->senders_gone)
                co_return std::nullopt;
        }
        auto executor = co_await asio::this_coro::executor;
        auto [error] = co_await state->waiters.async_wait(executor, arrived, asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return std::nullopt;
    }
}

std::optional<AgentEventEnvelope> AgentEventReceiver::receive_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state->waiters.mutex());
    m_state->ready.wait_for(lock, timeout, [&] { return !m_state->queue.empty() || m_state->senders_gone; });
    if (m_state->queue.empty())
        return std::nullopt;
    auto envelope = std::move(m_state->queue.front());
    m_state->queue.pop_front();
    return envelope;
}

bool AgentEventReceiver::closed() const
{
    std::lock_guard lock(m_state->waiters.mutex());
    return m_state->senders_gone && m_state->queue.empty();
}

std::pair<AgentEventSender, AgentEventReceiver> make_event_channel(asio::any_io_executor executor)
{
    (void)executor; // receivers wait on their own coroutine's executor
    auto state = std::make_shared<detail::EventChannelState>();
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
