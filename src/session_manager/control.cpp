/*
 * Handles what a user does to a chat between prompts: stopping a turn, answering a permission,
 * plan or question, interjecting, disconnecting, and changing the model or policy. The functions
 * share one pattern: change the runtime while holding its slot or inside with_runtime, copy out
 * the client handle and request ids, let go, and only then await the agent. Because of that gap,
 * code after an await looks the runtime up again by session id instead of keeping a reference.
 * Window events come last, so they describe the settled state. The recycle and respawn functions
 * detach processes from chats in the same way before stopping them.
 */
#include "session_manager/control.hpp"
#include "core/unicode_text.hpp"

#include "agent/acp/client.hpp"
#include "agent/launch/launch.hpp"
#include "agent/acp/requests.hpp"
#include "agent/config/agent_prefs.hpp"
#include "store/tool_ledger.hpp"
#include "core/executors.hpp"
#include "core/unicode_trim.hpp"
#include "core/events.hpp"
#include "agent/launch/launch_additions.hpp"
#include "foundation/logging/failed_write.hpp"
#include "foundation/logging/logging.hpp"
#include "agent/content/permission_options.hpp"
#include "session_manager/process.hpp"
#include "session_manager/stream.hpp"
#include "store/messages.hpp"
#include "store/sessions_index.hpp"
#include "foundation/settings/settings.hpp"
#include "core/timestamp.hpp"

namespace pelmor {

namespace asio = boost::asio;

namespace {

} // namespace

// The synchronous half of a stop. It closes the turn on our side and hands back the client and the
// ids that were open, so stop_turn can answer the agent once the runtime is released. Call it from
// inside with_runtime, since it edits the runtime directly.
CancelledTurn mark_turn_cancelled(SessionRuntime& runtime, Instant now)
{
    // The flag has to be raised before the reset, because afterwards the runtime has no way left
    // to reach the stream.
    if (runtime.mock_stream) {
        runtime.mock_stream->stop->store(true);
        runtime.mock_stream.reset();
    }
    CancelledTurn out;
    // A cancelled turn leaves no request open: the agent is told "cancelled" for each, as the
    // protocol asks of a client that cancels, and nothing keeps its prompt's idle clock paused.
    out.permission_rpc_id = std::exchange(runtime.pending_permission_rpc_id, std::nullopt);
    // Options and tool name belong to the request id just taken. resolve_permission prefers them
    // to what the answer carries, so they must not outlive that request.
    runtime.pending_permission_options.reset();
    runtime.pending_permission_tool.reset();
    out.ask_user_rpc_id = std::exchange(runtime.pending_ask_user_rpc_id, std::nullopt);
    out.plan_rpc_id = std::exchange(runtime.pending_plan_rpc_id, std::nullopt);
    auto const state = runtime.state;
    // Any one sign of work counts, since text or tool calls may be open while the state says
    // otherwise. The question id is read from `out` because the exchange above has already emptied
    // the runtime's field.
    bool const active = state == SessionState::streaming || state == SessionState::awaiting_permission
        || runtime.streaming_message_id || !runtime.open_tool_ids.empty() || out.ask_user_rpc_id
        || runtime.prompt_in_flight;
    // An open plan approval earns a marker even when nothing else is active. With neither, no
    // marker is written and finish is not called, so stopping an idle chat leaves no trace in its
    // history.
    if (active || out.plan_rpc_id) {
        auto const partial = trim_unicode_space(runtime.assistant_text);
        flush_open_message(runtime, now, true, false);
        ChatMessageStored marker;
        marker.id = new_session_uuid();
        marker.role = "tool";
        // A turn stopped after the text " Hello " is stored as
        // "turn_cancelled|user_stop|partial:Hello". Text that is only white space gives the short
        // form, and longer text is cut to its first 200 characters.
        marker.content = partial.empty() ? "turn_cancelled|user_stop"
                                         : "turn_cancelled|user_stop|partial:" + std::string(first_chars(partial, 200));
        marker.marker = "turn_cancelled";
        marker.created_at = now_utc();
        // A failed write is only logged. The event below still goes out, carrying the same id and
        // content as the stored message.
        logging::warn_if_failed(upsert_chat_message(runtime.session_id, marker),
            "pelmor_gui_lib::session_manager::control", "storing the turn-cancelled marker");
        emit("session://turn_marker",
            { { "sessionId", runtime.session_id }, { "messageId", marker.id }, { "marker", "turn_cancelled" },
                { "reason", "user_stop" }, { "content", marker.content } });
        finish(runtime);
    }
    // Runs for an idle chat too, so per-turn bookkeeping is cleared whichever way the branch above
    // went.
    turn_state(runtime) = {};
    // The handle is copied, not moved: the chat keeps its process and can be prompted again after
    // the stop.
    out.client = runtime.client;
    out.agent_session_id = runtime.meta.agent_session_id;
    return out;
}

// Stops the turn of the given chat, or of the live one when no id is given. Our side is closed
// first and the agent told second, so a slow or failing agent cannot keep the chat in its running
// state. Failed replies are logged and the remaining steps still run.
asio::awaitable<Result<SessionStateView>> stop_turn(ManagerHandle manager, std::optional<std::string> session_id)
{
    std::string target;
    // An empty id counts as no id and falls through to the live chat.
    if (session_id && !session_id->empty()) {
        target = *session_id;
    } else {
        auto live = manager->live();
        if (!*live)
            co_return fail("no active session");
        target = (*live)->session_id;
    }
    // Filled only when the callback runs. The early return on a false result is what makes the
    // dereferences below valid.
    std::optional<CancelledTurn> cancelled;
    auto const now = manager->now();
    if (!with_runtime(
            *manager, target, [&](SessionRuntime& runtime) { cancelled = mark_turn_cancelled(runtime, now); }))
        co_return fail("no active session");
    // A chat without a process skips the replies but still gets the events and the state update
    // below.
    if (auto const& client = cancelled->client) {
        // Open requests are answered before the cancel itself is sent. An empty option id is how
        // this reply says "cancelled"; the question reply below uses an empty answer in the same
        // way.
        if (cancelled->permission_rpc_id)
            if (auto r = co_await acp::send_permission_reply(client, *cancelled->permission_rpc_id, std::nullopt); !r)
                logging::logger("pelmor_gui_lib::session_manager::control")
                    ->warn("stop: cancel permission id={} failed: {}", *cancelled->permission_rpc_id, r.error().message);
        if (cancelled->ask_user_rpc_id)
            if (auto r = co_await acp::reply_ask_user_question(client, *cancelled->ask_user_rpc_id, std::nullopt); !r)
                logging::logger("pelmor_gui_lib::session_manager::control")
                    ->warn("stop: cancel ask_user id={} failed: {}", *cancelled->ask_user_rpc_id, r.error().message);
        if (cancelled->plan_rpc_id)
            if (auto r = co_await acp::reply_exit_plan_mode(client, *cancelled->plan_rpc_id, "cancelled", std::nullopt);
                !r)
                logging::logger("pelmor_gui_lib::session_manager::control")
                    ->warn("stop: cancel plan id={} failed: {}", *cancelled->plan_rpc_id, r.error().message);
        // Without an agent session id there is nothing to address, so the client-wide cancel is
        // used. Both results are dropped because the turn is already closed here.
        if (cancelled->agent_session_id)
            (void)co_await acp::send_session_cancel(client, *cancelled->agent_session_id);
        else
            (void)co_await acp::acp_cancel(client);
    }
    // Sent only when a permission was open, though the entry lists all three ids. With permission
    // 7 and nothing else open, it carries 7 for the permission and null for the plan and the
    // question.
    if (cancelled->permission_rpc_id) {
        auto id = [](std::optional<std::uint64_t> const& value) {
            return value ? nlohmann::json(*value) : nlohmann::json();
        };
        emit_permissions_invalidated("user_stop",
            { nlohmann::json { { "sessionId", target }, { "permissionRpcId", id(cancelled->permission_rpc_id) },
                { "planRpcId", id(cancelled->plan_rpc_id) }, { "askUserRpcId", id(cancelled->ask_user_rpc_id) } } });
    }
    if (cancelled->ask_user_rpc_id)
        emit("session://ask_user_cleared", { { "sessionId", target }, { "reason", "user_stop" } });
    park_ready_background_session(*manager, target);
    emit_session_state(*manager, target);
    co_return session_state_view(*manager);
}

// Empties the live slot. A chat whose process is alive is moved out of the slot by
// vacate_live_slot; a shell whose process is dead is dropped here and its handle killed.
asio::awaitable<SessionStateView> disconnect_session(ManagerHandle manager)
{
    auto& m = *manager;
    release_live_session(m);
    // At most two attempts. Reaching the second with a live process means the first one left it in
    // place, which is worth a warning.
    for (int pass = 0; pass < 2; ++pass) {
        // The slot guard lives in its own block so that it is released before vacate_live_slot
        // works on the same manager.
        bool alive = false;
        {
            auto live = m.live();
            alive = *live && handle_alive((*live)->client);
            if (alive && pass == 1)
                logging::logger("pelmor_gui_lib::session_manager::control")
                    ->warn("disconnect: forcing background for sid={}", (*live)->session_id);
        }
        if (!alive)
            break;
        vacate_live_slot(m);
    }
    // The handle is moved out under the guard and killed after it, so the slot is not held across
    // the await. It stays null when the shell had no client.
    AgentHandle orphan;
    {
        auto live = m.live();
        if (*live && !handle_alive((*live)->client)) {
            if ((*live)->mock_stream)
                (*live)->mock_stream->stop->store(true);
            orphan = std::move((*live)->client);
            live->reset();
        }
    }
    if (orphan) {
        // The alive check only decides on the warning; the kill is requested either way.
        if (orphan->alive())
            logging::logger("pelmor_gui_lib::session_manager::control")
                ->warn("disconnect: orphan alive acp left without map entry — killing");
        co_await orphan->kill_agent_process();
    }
    emit_live_state(m);
    co_return session_state_view(m);
}

namespace {

    // A non-empty id is returned as given, without checking that such a chat exists. Callers learn
    // that from the result of with_runtime.
    Result<std::string> resolve_target(SessionManager& manager, std::optional<std::string> const& session_id)
    {
        if (session_id && !session_id->empty())
            return *session_id;
        auto live = manager.live();
        if (!*live)
            return fail("no session");
        return (*live)->session_id;
    }

} // namespace

// Answers one permission request. The runtime is updated first, then the reply is sent, and only
// after a successful send are the pending fields cleared and the decision written to the ledger.
asio::awaitable<Result<SessionStateView>> resolve_permission(ManagerHandle manager, PermissionAnswer answer)
{
    auto target = resolve_target(*manager, answer.session_id);
    if (!target)
        co_return std::unexpected(target.error());
    // Holds the outcome of finish_turn until the end, so that the empty-run signal follows the
    // state event.
    TurnFinish finished = TurnNotFinished {};
    nlohmann::json options = nlohmann::json::array();
    std::string tool_name;
    AgentHandle client;
    std::optional<std::string> project_path;
    auto const now = manager->now();
    bool const found = with_runtime(*manager, *target, [&](SessionRuntime& runtime) {
        runtime.last_activity = now;
        // Both spellings mean the same grant. Without a scope key there is nothing to remember,
        // and the answer covers this request only.
        if ((answer.decision == "allow_for_session" || answer.decision == "allow_session") && answer.scope_key)
            runtime.session_allowed_scopes.insert(*answer.scope_key);
        // Must come before finish_turn, which has to judge the runtime as it stands after the
        // answer.
        permission_answered(runtime);
        finished = finish_turn(runtime, now);
        // Copied, not taken: if the send below fails, the options and tool name are still in the
        // runtime for another try.
        if (runtime.pending_permission_options)
            options = *runtime.pending_permission_options;
        if (runtime.pending_permission_tool)
            tool_name = *runtime.pending_permission_tool;
        else if (answer.tool_name)
            tool_name = std::string(trim_unicode_space(*answer.tool_name));
        client = runtime.client;
        project_path = runtime.project_path;
    });
    if (!found)
        co_return fail("no session");
    if (!client)
        co_return fail("no agent process for this chat; permission request expired");
    if (!client->alive())
        co_return fail("agent process is no longer running; permission request expired — reopen the chat");
    // The options recorded with the request win. Those sent with the answer are used only when the
    // recorded ones are missing, empty or not an array, and an empty array is the last resort.
    if (!(options.is_array() && !options.empty()))
        options = answer.options && answer.options->is_array() ? *answer.options : nlohmann::json::array();
    std::optional<std::string> option_id;
    // A "cancel" decision leaves the option id empty, which goes out as a cancelled reply. Other
    // decisions are mapped to an id from the options, and a difference from the id the answer
    // carried is logged.
    if (answer.decision != "cancel") {
        option_id = map_permission_option_id(answer.decision, answer.option_id, options, tool_name);
        if (!answer.option_id || *answer.option_id != *option_id)
            logging::logger("pelmor_gui_lib::session_manager::control")
                ->info("permission optionId coerced to CLI wire id decision={} client={} wire={} tool={}",
                    answer.decision, answer.option_id.value_or(""), *option_id, tool_name);
    }
    // A failed send returns before the cleanup, the ledger entry and the state event.
    if (auto sent = co_await acp::send_permission_reply(client, answer.request_id, option_id); !sent)
        co_return fail(sent.error().message);
    (void)with_runtime(*manager, *target, [&](SessionRuntime& runtime) {
        // Another request may have arrived during the await. If 7 was answered and 8 is now
        // pending, the ids differ and the fields of 8 are kept.
        if (runtime.pending_permission_rpc_id == answer.request_id) {
            runtime.pending_permission_rpc_id.reset();
            runtime.pending_permission_options.reset();
            runtime.pending_permission_tool.reset();
        }
    });
    // The decision goes into the audit ledger with what the request showed the user.
    auto const shown = take_permission_context(*target, answer.request_id);
    // The tool name recorded when the request was shown comes first, then the one found above,
    // then "unknown", so the ledger row does not have an empty tool.
    std::string const audit_tool = shown && !shown->tool.empty() ? shown->tool
        : tool_name.empty()                                      ? std::string("unknown")
                                                                 : tool_name;
    // The path and summary are passed as views into `project_path` and `shown`. Both are locals of
    // this coroutine and outlive the call.
    auto const entry = build_tool_audit_record({ .session_id = *target,
        .project_path = project_path ? std::optional<std::string_view>(*project_path) : std::nullopt,
        .tool_name = audit_tool,
        .event = "permission",
        .permission = answer.decision,
        .outcome = std::nullopt,
        .summary = shown ? std::optional<std::string_view>(shown->detail) : std::nullopt });
    // A named job: g++ 12 mishandles a capturing lambda built inside the co_await expression.
    auto const write_row = [&entry] { append_tool_ledger(entry); };
    (void)co_await run_blocking(write_row);
    emit_session_state(*manager, *target);
    if (auto const* info = std::get_if<EmptyRunInfo>(&finished))
        signal_empty_run(*info);
    co_return session_state_view(*manager);
}

namespace {

    // The plan and question answers share their shape: take the open id, reply, finish the turn.
    asio::awaitable<Result<SessionStateView>> resolve_request(ManagerHandle manager,
        std::optional<std::string> session_id, std::optional<std::uint64_t> request_id, bool plan, std::string decision,
        std::optional<std::string> feedback, std::optional<nlohmann::json> answers)
    {
        auto target = resolve_target(*manager, session_id);
        if (!target)
            co_return std::unexpected(target.error());
        // The open id is removed before the reply is awaited, so a second answer that names no
        // request finds nothing pending instead of replying twice.
        std::optional<std::uint64_t> taken;
        AgentHandle client;
        auto const now = manager->now();
        bool const found = with_runtime(*manager, *target, [&](SessionRuntime& runtime) {
            if (plan) {
                runtime.last_activity = now;
                taken = std::exchange(runtime.pending_plan_rpc_id, std::nullopt);
            } else {
                taken = std::exchange(runtime.pending_ask_user_rpc_id, std::nullopt);
            }
            client = runtime.client;
        });
        if (!found)
            co_return fail("no session");
        // An id named by the caller goes ahead of the one taken from the runtime. With neither,
        // the call fails before the agent is contacted.
        auto const id = request_id ? request_id : taken;
        if (!id)
            co_return fail(plan ? "no pending plan approval" : "no pending ask_user_question");
        if (!client)
            co_return fail("ACP client missing");
        Result<void> sent;
        if (plan) {
            sent = co_await acp::reply_exit_plan_mode(client, *id, decision, feedback);
        } else {
            // Three spellings count as acceptance, and one without answers sends an empty object.
            // Any other decision leaves `reply` empty, the same form stop_turn uses to cancel a
            // question.
            bool const accepted = decision == "accept" || decision == "accepted" || decision == "answered";
            std::optional<nlohmann::json> reply;
            if (accepted)
                reply = answers.value_or(nlohmann::json::object());
            sent = co_await acp::reply_ask_user_question(client, *id, reply);
        }
        if (!sent)
            co_return fail(sent.error().message);
        // Unlike the permission path, the turn is finished only after the reply has gone out. If
        // the chat disappeared meanwhile, the default stays and no empty-run signal is sent.
        TurnFinish finished = TurnNotFinished {};
        (void)with_runtime(
            *manager, *target, [&](SessionRuntime& runtime) { finished = finish_turn(runtime, manager->now()); });
        emit_session_state(*manager, *target);
        if (auto const* info = std::get_if<EmptyRunInfo>(&finished))
            signal_empty_run(*info);
        co_return session_state_view(*manager);
    }

} // namespace

// The decision text reaches the agent unchanged, together with the optional feedback.
asio::awaitable<Result<SessionStateView>> resolve_plan(ManagerHandle manager, std::optional<std::string> session_id,
    std::optional<std::uint64_t> request_id, std::string decision, std::optional<std::string> feedback)
{
    co_return co_await resolve_request(std::move(manager), std::move(session_id), request_id, true, std::move(decision),
        std::move(feedback), std::nullopt);
}

// The decision is reduced to accepted or not; its text is not passed on to the agent.
asio::awaitable<Result<SessionStateView>> resolve_ask_user(ManagerHandle manager, std::optional<std::string> session_id,
    std::optional<std::uint64_t> request_id, std::string decision, std::optional<nlohmann::json> answers)
{
    co_return co_await resolve_request(std::move(manager), std::move(session_id), request_id, false,
        std::move(decision), std::nullopt, std::move(answers));
}

// Adds a user message in the middle of a running turn, splitting the assistant's answer in two:
// what was streamed so far is closed, and what follows goes into a new message. It edits the
// runtime directly, so the caller must hold it.
Result<void> append_interjection(SessionRuntime& runtime, ChatMessageStored const& message,
    std::string const& session_id, std::string const& turn_id, Instant now)
{
    bool const running = runtime.prompt_in_flight || runtime.state == SessionState::streaming
        || runtime.state == SessionState::awaiting_permission;
    // The turn named by the caller may have ended by now. If "a" is over and "b" is running, a
    // message meant for "a" is refused before anything is changed.
    if (runtime.session_id != session_id || !runtime.turn_id || *runtime.turn_id != turn_id || !running)
        return fail("interjection turn is no longer active");
    // Comes before the message is stored, so the text that preceded the interjection is closed
    // ahead of it.
    flush_open_message(runtime, now, true, false);
    // A failed write is logged but does not refuse the interjection; the turn carries on and the
    // window still gets the message.
    if (auto stored = upsert_chat_message(runtime.session_id, message); !stored)
        logging::logger("pelmor_gui_lib::session_manager::control")
            ->error("interjection journal append failed: {}", stored.error().message);
    // The record in memory and the stored one take the message's own time, not `now`, so that both
    // agree with the journal.
    runtime.meta.updated_at = message.created_at;
    auto const stamped
        = update_session_meta(runtime.session_id, [&](SessionMeta& meta) { meta.updated_at = message.created_at; });
    if (!stamped)
        logging::logger("pelmor_gui_lib::session_manager::control")
            ->warn("interjection meta update failed: {}", stamped.error().message);
    // Later text needs its own id and empty buffers. If "Let me" was already flushed and "Sure"
    // follows, keeping the old buffer would repeat "Let me" in the second message.
    runtime.streaming_message_id = new_session_uuid();
    runtime.interjected = true;
    runtime.assistant_text.clear();
    runtime.thought_text.clear();
    runtime.open_attachments.clear();
    runtime.last_flush.reset();
    emit("session://interjection",
        { { "sessionId", runtime.session_id }, { "message", nlohmann::json(serialize_message_view(message)) } });
    return {};
}

// Describes the requests a chat has open, or returns nothing when there are none, so callers can
// collect entries without checking first. It must be called before the ids are cleared.
std::optional<nlohmann::json> permissions_invalidated_payload(SessionRuntime const& runtime)
{
    if (!runtime.pending_permission_rpc_id && !runtime.pending_plan_rpc_id && !runtime.pending_ask_user_rpc_id)
        return std::nullopt;
    auto id
        = [](std::optional<std::uint64_t> const& value) { return value ? nlohmann::json(*value) : nlohmann::json(); };
    // Absent ids become null instead of missing keys. A chat with only question 4 open gives null
    // for the permission and the plan, and 4 for the question.
    return nlohmann::json { { "sessionId", runtime.session_id },
        { "permissionRpcId", id(runtime.pending_permission_rpc_id) }, { "planRpcId", id(runtime.pending_plan_rpc_id) },
        { "askUserRpcId", id(runtime.pending_ask_user_rpc_id) } };
}

void emit_permissions_invalidated(std::string_view reason, std::vector<nlohmann::json> const& entries)
{
    // Without affected chats no event is sent, so callers may pass whatever they collected.
    if (entries.empty())
        return;
    emit("session://permissions_invalidated", { { "reason", reason }, { "sessions", entries } });
}

namespace {

    // Empties the chat's stored agent session id on the fresh record.
    void forget_agent_session(std::string const& session_id)
    {
        logging::warn_if_failed(
            update_session_meta(session_id, [](SessionMeta& meta) { meta.agent_session_id.reset(); }),
            "pelmor_gui_lib::session_manager::control", "forgetting the chat's agent session");
    }

    void stop_mock(SessionRuntime& runtime)
    {
        if (runtime.mock_stream) {
            runtime.mock_stream->stop->store(true);
            runtime.mock_stream.reset();
        }
    }

} // namespace

// Stops the agent process of every slot: live, background, parked and prewarmed. The live chat
// stays in its slot without a process, while the other slots are emptied. Handles are gathered
// first and stopped once no slot is held.
asio::awaitable<void> recycle_all_agents(ManagerHandle manager, std::string reason)
{
    auto& m = *manager;
    // Collected before anything is reset, because the steps below clear the very ids these entries
    // report.
    std::vector<nlohmann::json> entries;
    {
        auto live = m.live();
        if (*live)
            if (auto entry = permissions_invalidated_payload(**live))
                entries.push_back(std::move(*entry));
    }
    {
        auto background = m.background();
        for (auto const& [id, runtime] : *background)
            if (auto entry = permissions_invalidated_payload(runtime))
                entries.push_back(std::move(*entry));
    }
    std::vector<AgentHandle> stop_list;
    bool live_shell = false;
    auto const now = m.now();
    {
        auto live = m.live();
        if (*live) {
            live_shell = true;
            auto& r = **live;
            stop_mock(r);
            // Text streamed so far is flushed before the turn is reset.
            flush_open_message(r, now, true, false);
            reset_turn_state(r);
            r.pending_permission_rpc_id.reset();
            r.pending_permission_tool.reset();
            r.pending_permission_options.reset();
            finish(r);
            disconnect(r);
            if (r.client)
                stop_list.push_back(std::move(r.client));
            r.process_id.clear();
            r.needs_history_bootstrap = false;
            // The agent session is forgotten in memory and in the stored record alike, so neither
            // still names it after its process is stopped. The record is written only if there was
            // an id.
            if (r.meta.agent_session_id) {
                r.meta.agent_session_id.reset();
                forget_agent_session(r.session_id);
            }
        }
    }
    // Swapping the whole map out empties the slot in one step. The flushes and stops then work on
    // a local copy without holding the guard.
    std::map<std::string, SessionRuntime> background;
    {
        auto background_slot = m.background();
        background.swap(*background_slot);
    }
    // These runtimes vanish with the local map, so this flush is the last chance to keep their
    // open text.
    for (auto& [id, runtime] : background) {
        stop_mock(runtime);
        flush_open_message(runtime, now, true, false);
        if (runtime.client)
            stop_list.push_back(std::move(runtime.client));
    }
    std::map<std::string, ParkedSession> parked;
    {
        auto parked_slot = m.parked();
        parked.swap(*parked_slot);
    }
    for (auto& [id, record] : parked)
        if (record.client)
            stop_list.push_back(std::move(record.client));
    int prewarm = 0;
    {
        auto prewarm_slot = m.prewarm();
        // Only a ready prewarm has a handle to stop here. Whatever else the slot held is
        // overwritten as well.
        if (auto* ready = std::get_if<PrewarmedProcess>(&*prewarm_slot)) {
            stop_list.push_back(std::move(ready->client));
            prewarm = 1;
        }
        *prewarm_slot = std::monostate {};
    }
    // Counts handles, not distinct processes: a live and a background chat bound to the same
    // process add two.
    auto const killed = stop_list.size();
    for (auto& client : stop_list)
        co_await stop_process_task(std::move(client));
    logging::logger("pelmor_gui_lib::session_manager::control")
        ->info(
            "recycle_all_agents reason={} killed={} (live_shell={} bg={} parked={} prewarm={}) pending_invalidated={}",
            reason, killed, live_shell, background.size(), parked.size(), prewarm, entries.size());
    // Sent after the processes are stopped, using the entries gathered at the start.
    emit_permissions_invalidated(reason, entries);
    emit("session://agents_recycled",
        { { "reason", reason }, { "killed", killed }, { "background", background.size() }, { "parked", parked.size() },
            { "prewarm", prewarm } });
    emit_live_state(m);
}

// Detaches the live chat from its process and stops that process unless another active chat needs
// it. Nothing is started here; the chat is left without a client. A chat with no client or in
// mid-turn is left as it is, and no event is sent.
asio::awaitable<void> soft_respawn_live_agent(ManagerHandle manager, std::string reason)
{
    auto& m = *manager;
    AgentHandle client;
    std::string process_id;
    std::string session_id;
    {
        auto live_slot = m.live();
        if (!*live_slot || !(*live_slot)->client)
            co_return;
        // Checked under the same guard that covers the detaching, so the answer still holds when
        // the client is moved out.
        if (runtime_is_busy(**live_slot)) {
            logging::logger("pelmor_gui_lib::session_manager::control")
                ->warn("soft_respawn skipped: live session mid-turn sid={} state={}", (*live_slot)->session_id,
                    session_state_log_text((*live_slot)->state));
            co_return;
        }
        client = std::move((*live_slot)->client);
        (*live_slot)->needs_history_bootstrap = false;
        disconnect(**live_slot);
        // Leaves the chat's process id empty while keeping the old value for the binding check
        // below.
        process_id = std::exchange((*live_slot)->process_id, std::string());
        session_id = (*live_slot)->session_id;
    }
    // A background chat still running a turn on the same process keeps it; the live chat only
    // lets go of its binding.
    if (process_bound_to_active_chat(m, process_id, session_id))
        client.reset();
    else
        co_await stop_process_task(std::move(client));
    emit("session://agent_soft_respawn", { { "reason", reason } });
    emit_live_state(m);
}

// Stores the model for the live chat and passes it to the agent if one is attached. With no live
// chat the call succeeds without storing anything.
asio::awaitable<Result<void>> apply_session_model(ManagerHandle manager, std::string model_id)
{
    std::string const trimmed(trim_unicode_space(model_id));
    if (trimmed.empty())
        co_return fail(Errc::invalid_argument, "model id empty");
    // Only the agent gets the resolved id. The chat keeps the trimmed id as it was chosen.
    auto const resolved = resolve_session_model_id(trimmed);
    AgentHandle client;
    std::optional<std::string> agent_session;
    std::optional<std::string> session_id;
    {
        auto live = manager->live();
        if (*live) {
            (*live)->model_id = trimmed;
            (*live)->meta.model_id = trimmed;
            session_id = (*live)->session_id;
            client = (*live)->client;
            agent_session = (*live)->meta.agent_session_id;
        }
    }
    if (session_id)
        logging::warn_if_failed(update_session_meta(*session_id, [&](SessionMeta& meta) { meta.model_id = trimmed; }),
            "pelmor_gui_lib::session_manager::control", "storing the chat's model");
    // Without a process or an agent session there is nobody to tell, and the stored choice is
    // enough for success.
    if (!client || !agent_session)
        co_return Result<void> {};
    // A refusal by the agent is returned as an error, but the chat's stored model has already
    // changed by then.
    if (auto set = co_await acp::acp_set_model(client, *agent_session, resolved); !set)
        co_return fail(set.error().message);
    co_return Result<void> {};
}

// Applies a permission policy to the agent's configuration and the live chat. The text is parsed
// and turned back into a name, so the parsed form is what gets stored, not the caller's spelling.
asio::awaitable<Result<void>> apply_session_policy(ManagerHandle manager, std::string policy_text)
{
    auto const policy = parse_permission_policy(policy_text);
    std::string const name(permission_policy_name(policy));
    logging::warn_if_failed(sync_agent_permission_mode(load_app_settings().session_data_mode, name),
        "pelmor_gui_lib::session_manager::control", "writing the agent's permission mode");
    bool respawn = false;
    std::optional<std::string> session_id;
    {
        auto live = manager->live();
        if (*live) {
            // Compared before the next line overwrites the old policy. Choosing the current policy
            // again, or having no process attached, needs no respawn.
            respawn = (*live)->permission_policy != policy && (*live)->client;
            (*live)->permission_policy = policy;
            (*live)->meta.permission_policy = name;
            session_id = (*live)->session_id;
        }
    }
    if (session_id)
        logging::warn_if_failed(
            update_session_meta(*session_id, [&](SessionMeta& meta) { meta.permission_policy = name; }),
            "pelmor_gui_lib::session_manager::control", "storing the chat's permission policy");
    // Waits until both the agent's permission mode and the chat's record have been written.
    if (respawn)
        co_await soft_respawn_for_settings(manager);
    co_return Result<void> {};
}

} // namespace pelmor
