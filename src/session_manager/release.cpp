#include "session_manager/release.hpp"

#include "agent/acp/requests.hpp"
#include "session_manager/control.hpp"
#include "foundation/logging/logging.hpp"
#include "session_manager/process.hpp"
#include "session_manager/stream.hpp"

namespace pelmor {

namespace asio = boost::asio;

namespace {

    // One binding taken out of the manager: what is needed to let its process go.
    struct Released {
        std::string process_id;
        AgentHandle client;
        std::optional<std::string> agent_session_id;
        std::optional<std::uint64_t> permission_rpc_id;
    };

    Released take_runtime(SessionRuntime&& runtime)
    {
        if (runtime.mock_stream)
            runtime.mock_stream->stop->store(true);
        return Released { std::move(runtime.process_id), std::move(runtime.client), runtime.meta.agent_session_id,
            runtime.pending_permission_rpc_id };
    }

    // Takes the chat out of every slot; true when it was the live chat.
    bool take_out(SessionManager& m, std::string const& session_id, std::vector<Released>& out)
    {
        bool was_live = false;
        {
            auto live = m.live();
            if (*live && (*live)->session_id == session_id) {
                out.push_back(take_runtime(std::move(**live)));
                live->reset();
                was_live = true;
            }
        }
        {
            auto background = m.background();
            if (auto found = background->find(session_id); found != background->end()) {
                out.push_back(take_runtime(std::move(found->second)));
                background->erase(found);
            }
        }
        {
            auto parked_slot = m.parked();
            if (auto found = parked_slot->find(session_id); found != parked_slot->end()) {
                auto& parked = found->second;
                out.push_back(Released {
                    std::move(parked.process_id), std::move(parked.client), parked.agent_session_id, std::nullopt });
                parked_slot->erase(found);
            }
        }
        {
            auto identities = m.tool_identities();
            identities->erase(session_id);
        }
        return was_live;
    }

} // namespace

asio::awaitable<Result<void>> release_session(ManagerHandle manager, std::string session_id)
{
    auto guard = co_await manager->lock_connect();
    auto& m = *manager;
    bool busy = false;
    (void)with_runtime(m, session_id, [&](SessionRuntime& runtime) { busy = runtime_is_busy(runtime); });
    if (busy) {
        // The stop stores the turn's text and tells the agent; only a chat that vanished
        // meanwhile makes it fail, and then there is nothing left to stop.
        auto stopped = co_await stop_turn(manager, session_id);
        if (!stopped && stopped.error().message != "no active session")
            co_return fail(Errc::busy, "could not stop the chat's running turn: " + stopped.error().message);
    }
    std::vector<Released> released;
    bool const was_live = take_out(m, session_id, released);
    for (auto& binding : released) {
        if (!handle_alive(binding.client))
            continue;
        // The agent still waits for an answer to a permission request of this chat.
        if (binding.permission_rpc_id)
            (void)co_await acp::send_permission_reply(binding.client, *binding.permission_rpc_id, std::nullopt);
        if (process_bound_anywhere(m, binding.process_id)) {
            if (binding.agent_session_id)
                spawn_evict_agent_session(m, binding.client, *binding.agent_session_id);
            continue;
        }
        logging::logger("pelmor_gui_lib::session_manager::process")
            ->info("released agent process={} of deleted session={}", binding.process_id, session_id);
        release_binding(m, std::move(binding.process_id), std::move(binding.client));
    }
    if (was_live)
        emit_live_state(m);
    co_return Result<void> {};
}

void refresh_session_meta(SessionManager& manager, SessionMeta const& meta)
{
    if (with_runtime(manager, meta.id, [&](SessionRuntime& runtime) { runtime.meta = meta; }))
        return;
    auto parked = manager.parked();
    if (auto found = parked->find(meta.id); found != parked->end())
        found->second.meta = meta;
}

} // namespace pelmor
