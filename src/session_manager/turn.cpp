#include "session_manager/turn.hpp"

#include "agent/acp/client.hpp"
#include "agent/launch/launch.hpp"
#include "agent/acp/mock_agent.hpp"
#include "agent/acp/requests.hpp"
#include "core/text_file.hpp"
#include "core/unicode_text.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "core/unicode_trim.hpp"
#include "core/events.hpp"
#include "session_manager/host_vision.hpp"
#include "foundation/logging/logging.hpp"
#include "session_manager/process.hpp"
#include "session_manager/stream.hpp"
#include "store/messages.hpp"
#include "foundation/settings/settings.hpp"
#include "core/timestamp.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace pelmor {

namespace asio = boost::asio;

namespace {

    std::mutex vision_mutex;
    HostVisionStep vision_step;

} // namespace

void set_host_vision_step(HostVisionStep step)
{
    std::lock_guard lock(vision_mutex);
    vision_step = std::move(step);
}

std::optional<std::string> build_history_bootstrap(std::string const& session_id)
{
    auto const messages = load_session_messages(session_id);
    std::vector<ChatMessageStored const*> selected;
    for (auto it = messages.rbegin(); it != messages.rend() && selected.size() < 16; ++it)
        if ((it->role == "user" || it->role == "assistant") && !trim_unicode_space(it->content).empty())
            selected.push_back(&*it);
    if (selected.empty())
        return std::nullopt;
    std::vector<std::string> kept; // newest first
    std::size_t kept_bytes = 0;
    bool omitted = false;
    for (auto const* message : selected) {
        auto const label = message->role == "user" ? "User" : message->is_error ? "Assistant (error)" : "Assistant";
        auto const trimmed = trim_unicode_space(message->content);
        std::string body;
        if (trimmed.size() > 2000)
            body = std::string(first_chars(trimmed, 1960)) + "…\n[truncated "
                + std::to_string(char_count(message->content)) + " chars]";
        else
            body = std::string(trimmed);
        auto entry = "### " + std::string(label) + "\n" + body + "\n\n";
        if (kept_bytes + entry.size() > 14000) {
            omitted = true;
            break;
        }
        kept_bytes += entry.size();
        kept.push_back(std::move(entry));
    }
    std::string transcript
        = "[Prior conversation context — this chat continues an existing Pelmor GUI session. The agent "
          "process was restarted; use the following transcript for continuity ONLY. Rules: do NOT "
          "re-greet; do NOT restate, quote, or re-answer prior assistant turns; do NOT reprint the "
          "transcript in your reply; answer ONLY the new user message below.]\n\n";
    if (omitted)
        transcript += "### …\n[earlier turns omitted for length]\n\n";
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        transcript += *it;
    transcript += "---\n\n[End of prior context. Continue with the user's new message below.]\n";
    return transcript;
}

bool session_lookup_hint_applies(std::string_view text)
{
    static constexpr int groups[] = { 8, 4, 4, 4, 12 };
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    bool has_uuid = false;
    for (std::size_t start = 0; !has_uuid && start + 36 <= text.size(); ++start) {
        std::size_t at = start;
        bool ok = true;
        for (int g = 0; ok && g < 5; ++g) {
            for (int k = 0; ok && k < groups[g]; ++k, ++at)
                ok = is_hex(text[at]);
            if (ok && g < 4)
                ok = text[at++] == '-';
        }
        has_uuid = ok;
    }
    if (!has_uuid)
        return false;
    auto lower = ascii_lower(text);
    static constexpr std::string_view triggers[] = { "会话", "session", "上下文", "继续", "resume", "复述", "历史" };
    return std::ranges::any_of(triggers, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::string session_lookup_hint_text()
{
    // Name the application home of this machine, so the agent looks where the journals are.
    auto const home = app_home_dir().generic_string();
    return "[Host hint — session lookup]\n"
           "This looks like a request to read a **Pelmor GUI / agent session** by UUID.\n"
           "Do **not** scan the whole home directory or assume Claude/Codex/Cursor storage first.\n"
           "Prefer, in order:\n"
           "1. Pelmor GUI journal: `"
        + home
        + "/sessions/<id>/messages.json` (and `sessions_index.json` for meta).\n"
          "2. Pelmor agent-home: `"
        + home
        + "/agent-home/sessions/<encoded-cwd>/<agentSessionId>/` (chat_history.jsonl, updates.jsonl) — map app "
          "session id via sessions_index.agentSessionId.\n"
          "3. Only if missing there, try Claude/Codex/Cursor resume paths with a **narrow** query.\n"
          "Avoid unbounded `find ~` / multi-GB scans; use index files and known roots.\n"
          "[/Host hint]\n";
}

std::string append_attachment_mentions(std::string_view text, std::vector<std::string> const& paths)
{
    std::vector<std::string> lines;
    for (auto line : split_lines(text))
        lines.emplace_back(line);
    while (!lines.empty() && trim_unicode_space(lines.back()).empty())
        lines.pop_back();
    std::set<std::string> mentioned;
    for (auto const& line : lines) {
        auto const trimmed = trim_unicode_space(line);
        if (trimmed.starts_with('@'))
            mentioned.emplace(trim_unicode_space(trimmed.substr(1)));
    }
    bool added = false;
    for (auto const& raw : paths) {
        std::string path(trim_unicode_space(raw));
        if (path.empty() || mentioned.contains(path))
            continue;
        mentioned.insert(path);
        if (!added && !lines.empty())
            lines.emplace_back();
        added = true;
        lines.push_back("@" + path);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += '\n';
        out += lines[i];
    }
    return out;
}

Result<TurnStart> begin_turn(SessionRuntime& runtime, std::optional<std::string> const& requested_id,
    std::string const& text, std::string const& display_text, std::vector<MessageAttachmentStored> const& attachments,
    Instant now)
{
    if (requested_id && *requested_id != runtime.session_id)
        return fail("CONNECT_FAILED: chat " + *requested_id + " lost focus before send — retry");
    if (runtime.prompt_in_flight)
        return fail("CONNECT_FAILED: chat " + runtime.session_id + " is still running its previous turn");
    if (auto moved = begin_stream(runtime, now); !moved)
        return std::unexpected(std::move(moved).error());
    std::string prompt = text;
    if (runtime.needs_history_bootstrap) {
        if (auto transcript = build_history_bootstrap(runtime.session_id)) {
            logging::logger("pelmor_gui_lib::session_manager::turn")
                ->info("history bootstrap attached ({} chars) for session {}", char_count(*transcript),
                    runtime.session_id);
            prompt = *transcript + "\n" + prompt;
        }
        runtime.needs_history_bootstrap = false;
    }
    if (session_lookup_hint_applies(text))
        prompt = session_lookup_hint_text() + "\n" + prompt;
    ChatMessageStored message;
    message.id = new_session_uuid();
    message.role = "user";
    message.content = display_text;
    message.created_at = now_utc();
    if (!attachments.empty())
        message.attachments = attachments;
    if (auto stored = upsert_chat_message(runtime.session_id, message); !stored)
        logging::logger("pelmor_gui_lib::session_manager::turn")
            ->warn("user message not stored session={}: {}", runtime.session_id, stored.error().message);
    return TurnStart { runtime.backend, runtime.session_id, std::move(prompt), runtime.meta.agent_session_id,
        runtime.client, *runtime.streaming_message_id, runtime.turn_id.value_or("") };
}

bool complete_prompt_ok(SessionRuntime& runtime, Instant now)
{
    if (!runtime.prompt_in_flight)
        return false;
    logging::logger("session")->warn(
        "prompt RPC Ok but prompt_in_flight still true — force-clear (#522) session={}", runtime.session_id);
    runtime.prompt_in_flight = false;
    if (!runtime.deferred_stop_reason)
        runtime.deferred_stop_reason = "end_turn";
    return turn_finished(finish_turn(runtime, now));
}

bool complete_prompt_error(SessionRuntime& runtime, SessionError const& failure)
{
    runtime.prompt_in_flight = false;
    auto const state = runtime.state;
    if ((state != SessionState::streaming && state != SessionState::awaiting_permission)
        || runtime.turn_failure_reported)
        return false;
    handle_turn_error(runtime, failure);
    (void)fail_with(runtime, failure);
    return true;
}

namespace {

    asio::awaitable<void> run_prompt_task(ManagerHandle manager, std::string session_id, std::string turn_id,
        std::string prompt, std::optional<std::string> agent_session_id, AgentHandle client)
    {
        // By the time the prompt's outcome is known the turn may have ended through the event
        // pump and the user may have started the next one: the outcome must not touch that.
        auto ours = [&](SessionRuntime const& runtime) { return runtime.turn_id == turn_id; };
        std::expected<void, SessionError> outcome;
        if (!agent_session_id)
            outcome = std::unexpected(
                SessionError { SessionErrorCode::agent_crashed, "chat has no agent session id (reconnect)" });
        else
            outcome = co_await acp::acp_prompt(client, *agent_session_id, std::move(prompt));
        if (outcome) {
            // The agent's streamed pieces and its completion travel through the event pump, in
            // order, ahead of this result; give the pump a moment to apply them so the stored
            // answer is whole before the fallback below ends the turn.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int waited = 0; waited < 200; ++waited) {
                bool in_flight = false;
                if (!with_runtime(*manager, session_id,
                        [&](SessionRuntime& runtime) { in_flight = ours(runtime) && runtime.prompt_in_flight; })
                    || !in_flight)
                    break;
                timer.expires_after(std::chrono::milliseconds(10));
                boost::system::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
        }
        bool state_due = false;
        auto const now = manager->now();
        (void)with_runtime(*manager, session_id, [&](SessionRuntime& runtime) {
            if (!ours(runtime))
                return;
            state_due = outcome ? complete_prompt_ok(runtime, now) : complete_prompt_error(runtime, outcome.error());
        });
        if (state_due)
            emit_session_state(*manager, session_id);
    }

    SessionStateView target_view(SessionManager& manager, std::string const& session_id)
    {
        {
            auto live = manager.live();
            if (*live && (*live)->session_id == session_id)
                return runtime_state_view(**live);
        }
        {
            auto background = manager.background();
            if (auto found = background->find(session_id); found != background->end())
                return runtime_state_view(found->second);
        }
        return session_state_view(manager);
    }

    // What the user sent, as the agent reads it and as the journal shows it.
    struct OutgoingMessage {
        std::string text;
        std::string display;
        std::vector<MessageAttachmentStored> attachments;
    };

    // The trimmed text, the text to show (the display text when one is given, with a line
    // naming each attached file) and the attachments kept with the message.
    Result<OutgoingMessage> prepare_message(std::string const& text, std::optional<std::string> const& display_text,
        std::optional<std::vector<MessageAttachmentStored>> const& attachments)
    {
        OutgoingMessage message;
        message.text = std::string(trim_unicode_space(text));
        if (message.text.empty())
            return fail(Errc::invalid_argument, "empty message");
        message.display = message.text;
        if (display_text && !trim_unicode_space(*display_text).empty())
            message.display = std::string(trim_unicode_space(*display_text));
        if (attachments && !attachments->empty()) {
            message.attachments = *attachments;
            std::vector<std::string> paths;
            for (auto const& a : message.attachments)
                paths.push_back(a.path);
            message.display = append_attachment_mentions(message.display, paths);
        }
        return message;
    }

    // The chat the prompt goes to: the one named, made ready to take a prompt, or the live one.
    Result<std::string> choose_target(SessionManager& manager, std::optional<std::string> const& session_id)
    {
        if (session_id) {
            if (auto ready = make_promptable(manager, *session_id); !ready)
                return std::unexpected(ready.error());
            return *session_id;
        }
        auto live = manager.live();
        if (!*live)
            return fail("no active session");
        return (*live)->session_id;
    }

    // Opens the turn on the target's runtime and stores the user's message.
    Result<TurnStart> start_turn(SessionManager& manager, std::string const& target,
        std::optional<std::string> const& session_id, OutgoingMessage const& message)
    {
        auto const now = manager.now();
        std::optional<Result<TurnStart>> started;
        auto begin = [&](SessionRuntime& runtime) {
            started = begin_turn(runtime, session_id, message.text, message.display, message.attachments, now);
        };
        if (!with_runtime(manager, target, begin))
            return fail("CONNECT_FAILED: chat " + target + " has no live agent process — reconnect and retry");
        return std::move(*started);
    }

    // The prompt after the host vision step: the test's step when one is set, else the real one.
    asio::awaitable<std::string> describe_images(
        ManagerHandle manager, std::string const& target, std::string const& prompt, bool chinese)
    {
        HostVisionStep vision;
        {
            std::lock_guard lock(vision_mutex);
            vision = vision_step;
        }
        // (No co_await inside a conditional expression: g++ 12 miscompiles the temporary.)
        std::string described;
        if (vision)
            described = co_await vision(manager, target, prompt, chinese);
        else
            described = co_await run_host_vision_step(manager, target, prompt, chinese);
        co_return described;
    }

    // Whether the turn a send opened is still running. Every way a turn ends replaces its
    // state whole, its id with it: a stop that came while the prompt was still on its way (the
    // image step waits on the blocking pool) has closed the turn, and then the prompt must not
    // go out, or its reply would run on in a chat the user stopped and into the next turn.
    bool turn_open(SessionRuntime const& runtime, std::string const& turn_id)
    {
        return runtime.turn_id && *runtime.turn_id == turn_id;
    }

    // The in-process mock agent answers the turn, piece by piece; a stop ends it. False when
    // the turn was closed before the stream began.
    bool start_mock_stream(ManagerHandle manager, std::string const& target, TurnStart const& start, std::string prompt)
    {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // The stop handle is on the runtime before the stream starts, under the same lock as the
        // look at the turn: a stop from then on reaches the stream.
        bool open = false;
        (void)with_runtime(*manager, target, [&](SessionRuntime& runtime) {
            open = turn_open(runtime, start.turn_id);
            if (open)
                runtime.mock_stream = MockStreamHandle { stop };
        });
        if (!open)
            return false;
        acp::MockStream stream;
        stream.session_id = target;
        stream.message_id = start.streaming_message_id;
        stream.prompt = std::move(prompt);
        stream.chunk_delay = mock_chunk_delay;
        stream.stop = stop;
        // Whether the last piece reached the runtime; only then does its end announce the state.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        stream.apply = [manager, target, stop, ended, turn_id = start.turn_id](std::string const& chunk, bool done) {
            auto const now = manager->now();
            // The stop sets the flag under the same lock: a piece already on its way when the
            // user stopped must not reopen the cancelled turn, nor land in a later one.
            (void)with_runtime(*manager, target, [&](SessionRuntime& runtime) {
                if (stop->load() || !turn_open(runtime, turn_id))
                    return;
                apply_mock_chunk(runtime, chunk, done, now);
                if (done)
                    ended->store(true);
            });
        };
        stream.finished = [manager, target, ended] {
            if (ended->load())
                emit_session_state(*manager, target);
        };
        manager->spawn("mock stream", acp::mock_stream_task(std::move(stream)));
        return true;
    }

    // Hands the prompt to whoever answers it: the mock agent or the chat's process. With
    // neither the turn is closed again. A turn the user stopped before this point gets nothing.
    Result<void> dispatch_prompt(
        ManagerHandle manager, std::string const& target, TurnStart const& start, std::string prompt)
    {
        auto stopped = [&] {
            logging::logger("pelmor_gui_lib::session_manager::turn")
                ->info("turn stopped before its prompt went out session={}", target);
        };
        if (start.backend == backend_mock || acp::mock_acp_enabled()) {
            if (!start_mock_stream(manager, target, start, std::move(prompt)))
                stopped();
        } else if (start.client) {
            bool open = false;
            (void)with_runtime(
                *manager, target, [&](SessionRuntime& runtime) { open = turn_open(runtime, start.turn_id); });
            if (!open) {
                stopped();
                return {};
            }
            manager->spawn("prompt",
                run_prompt_task(
                    manager, target, start.turn_id, std::move(prompt), start.agent_session_id, start.client));
        } else {
            (void)with_runtime(*manager, target, [&](SessionRuntime& runtime) {
                turn_state(runtime) = {};
                finish(runtime);
            });
            emit_session_state(*manager, target);
            return fail("ACP client missing");
        }
        return {};
    }

} // namespace

asio::awaitable<Result<SessionStateView>> send_prompt(ManagerHandle manager, std::optional<std::string> session_id,
    std::string text, std::optional<std::string> display_text,
    std::optional<std::vector<MessageAttachmentStored>> attachments)
{
    auto message = prepare_message(text, display_text, attachments);
    if (!message)
        co_return std::unexpected(std::move(message).error());

    auto guard = co_await manager->lock_connect();

    auto const target = choose_target(*manager, session_id);
    if (!target)
        co_return std::unexpected(target.error());
    auto started = start_turn(*manager, *target, session_id, *message);
    if (!started)
        co_return std::unexpected(started.error());
    auto const start = std::move(*started);

    auto const settings = load_app_settings();
    bool const chinese = settings.locale.size() >= 2 && settings.locale.starts_with("zh");
    emit_session_state(*manager, *target);
    auto prompt = co_await describe_images(manager, *target, start.prompt, chinese);
    emit_session_state(*manager, *target);

    if (auto dispatched = dispatch_prompt(manager, *target, start, std::move(prompt)); !dispatched)
        co_return std::unexpected(std::move(dispatched).error());
    co_return target_view(*manager, *target);
}

} // namespace pelmor
