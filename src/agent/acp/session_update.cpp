/*
 * Turns one incoming session update into zero or more typed agent events and sends them to the
 * client's event sink. The handler picks out the session id, the update body and its kind, then
 * passes the body to a dispatcher that appends events to a shared vector. Small builders fill in
 * the hook and retry events, while usage, compaction and goal data come from the extract helpers.
 * A token total in the surrounding metadata can add one more usage event. Logging happens last,
 * just before each event is moved out.
 */
#include "agent/acp/extract.hpp"
#include "agent/acp/json_read.hpp"
#include "agent/acp/routing.hpp"
#include "core/unicode_text.hpp"

#include "foundation/logging/logging.hpp"

#include <cmath>
#include <limits>

namespace pelmor::acp {

using nlohmann::json;
namespace jr = json_read;

static std::string text_or_empty(json const* value)
{
    return jr::text(value).value_or("");
}

// Works from the most direct evidence to the least: a boolean `ok`, then a status word, then the
// list of single runs. An empty optional means the outcome is unknown, which callers must keep
// apart from failure.
static std::optional<bool> hook_outcome(json const& update)
{
    if (auto const* ok = jr::member(update, "ok"); ok && ok->is_boolean())
        return ok->get<bool>();
    auto status = ascii_lower(jr::text(jr::member(update, "status")).value_or(""));
    if (!status.empty()) {
        for (auto passed : { "ok", "allow", "success", "allowed", "succeeded", "completed" })
            if (status == passed)
                return true;
        for (auto failed :
            { "fail", "deny", "error", "block", "failed", "denied", "blocked", "timeout", "timedout", "timed_out" })
            if (status == failed)
                return false;
        // An unfamiliar status word ends the search as unknown, so the runs are consulted only
        // when the status is absent or empty.
        return std::nullopt;
    }
    auto const* runs = jr::first_present(update, { "hooks", "runs", "entries" });
    if (!runs || !runs->is_array())
        return std::nullopt;
    for (auto const& run : *runs) {
        if (!run.is_object())
            continue;
        auto const* run_status = jr::member(run, "status");
        if (run_status && run_status->is_string()) {
            auto lower = ascii_lower(run_status->get<std::string>());
            // Run statuses are matched by substring, unlike the exact words above, so "Failed:
            // exit 2" counts as a failure through "fail".
            for (auto word : { "fail", "error", "denied", "timeout" })
                if (lower.find(word) != std::string::npos)
                    return false;
        }
        // A status may also be an object keyed by its variant name, here with a capital F.
        if (run_status && run_status->is_object() && run_status->contains("Failed"))
            return false;
        if (auto const* ok = jr::member(run, "ok"); ok && ok->is_boolean() && !ok->get<bool>())
            return false;
    }
    // No run reported a failure. An empty list ends here too and counts as passed.
    return true;
}

static event::Hook make_hook(std::string const& kind, json const& update)
{
    event::Hook hook;
    hook.kind = kind;
    hook.event_name
        = text_or_empty(jr::first_present(update, { "event_name", "eventName", "hook_event_name", "hookEventName" }));
    hook.tool_name = jr::first_text(update, { "tool_name", "toolName" });
    // The detail is cut to its first 500 characters; the uncut text stays available in
    // `raw_update`.
    hook.detail = std::string(
        first_chars(text_or_empty(jr::first_present(
                        update, { "detail", "message", "text", "reason", "additional_context", "additionalContext" })),
            500));
    hook.raw_update = update;
    hook.outcome = hook_outcome(update);
    return hook;
}

static event::Retry make_retry(json const& update)
{
    event::Retry retry;
    auto attempt = jr::unsigned_integer(jr::member(update, "attempt"));
    // Clamping comes before the narrowing cast: 4294967296 becomes 4294967295, where a bare cast
    // would wrap it to 0. Without a usable attempt number the value is 0, and the limit below
    // falls back to 15.
    retry.attempt = attempt ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*attempt, UINT32_MAX)) : 0;
    auto max = jr::unsigned_integer(jr::first_present(update, { "max_retries", "maxRetries" }));
    retry.max_retries = max ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*max, UINT32_MAX)) : 15;
    retry.reason = text_or_empty(jr::member(update, "reason"));
    retry.status = jr::first_text(update, { "type", "status" }).value_or("retrying");
    return retry;
}

static void push_usage(std::vector<AgentEvent>& events, std::string const& kind, json const& update)
{
    if (auto usage = extract_usage_snapshot(kind, update))
        events.emplace_back(event::Usage { std::move(*usage) });
}

static bool is_one_of(std::string const& kind, std::initializer_list<std::string_view> kinds)
{
    for (auto k : kinds)
        if (kind == k)
            return true;
    return false;
}

// Appends the events for one update, in the order they should be sent. Known kinds are matched
// exactly, including case, so both spellings of a name have to be listed. One update may yield
// several events or none.
static void dispatch_kind(std::vector<AgentEvent>& events, std::string const& kind, json const& update)
{
    if (kind == "agent_message_chunk") {
        // An empty message chunk is still emitted, whereas an empty thought below is dropped. The
        // first flag is what tells the two apart: false here, true for thoughts.
        events.emplace_back(event::TextChunk { text_or_empty(jr::pointer(update, "/content/text")),
            jr::text(jr::member(update, "messageId")), false, false });
    } else if (kind == "agent_thought_chunk" || kind == "thought") {
        auto text = jr::text(jr::pointer(update, "/content/text"));
        if (!text)
            text = jr::text(jr::member(update, "text"));
        if (text && !text->empty())
            events.emplace_back(event::TextChunk {
                std::move(*text), jr::first_text(update, { "messageId", "message_id" }), true, false });
    } else if (kind == "tool_call" || kind == "tool_call_update") {
        // Both tool kinds build the same event, and the whole update goes along as its last field.
        events.emplace_back(event::ToolCall { text_or_empty(jr::member(update, "toolCallId")),
            text_or_empty(jr::member(update, "title")), text_or_empty(jr::member(update, "kind")),
            text_or_empty(jr::member(update, "status")), update });
    } else if (kind == "plan") {
        event::Plan plan;
        plan.body = jr::first_text(update, { "planContent", "plan_content", "content" });
        if (auto const* entries = jr::member(update, "entries"))
            plan.entries = *entries;
        events.emplace_back(std::move(plan));
    } else if (kind == "retry_state") {
        events.emplace_back(make_retry(update));
    } else if (kind == "task_completed" || kind == "task_backgrounded") {
        json const* id = nullptr;
        if (kind == "task_completed") {
            // The id inside the task snapshot wins over the flat fields, which are tried only when
            // neither snapshot spelling is found.
            id = jr::pointer(update, "/task_snapshot/task_id");
            if (!id)
                id = jr::pointer(update, "/taskSnapshot/taskId");
            if (!id)
                id = jr::first_present(update, { "tool_call_id", "toolCallId", "task_id" });
        } else {
            id = jr::first_present(update, { "tool_call_id", "toolCallId", "task_id", "taskId" });
        }
        if (auto task = jr::text(id); task && !task->empty())
            events.emplace_back(event::TaskFinished { std::move(*task) });
    } else if (is_one_of(kind,
                   { "usage", "token_usage", "tokens_used", "turn_usage", "tokenUsage", "turnUsage", "context_usage",
                       "contextUsage", "turn_completed", "response_completed" })) {
        push_usage(events, kind, update);
    } else if (is_one_of(kind,
                   { "compaction", "auto_compact", "context_compact", "compaction_completed", "compaction_checkpoint",
                       "auto_compact_completed", "auto_compact_failed", "auto_compact_cancelled" })) {
        // A compaction can also carry token counts, so this branch may add two events, the
        // compaction ahead of the usage.
        if (auto snapshot = extract_compaction_snapshot(kind, update))
            events.emplace_back(event::ContextCompact { std::move(*snapshot) });
        push_usage(events, kind, update);
    } else if (kind == "auto_compact_started") {
        // A compaction that has only started produces no compaction event, just usage if there is
        // some.
        push_usage(events, kind, update);
    } else if (is_one_of(kind, { "hook_execution", "hookExecution", "hook_annotation", "hookAnnotation" })) {
        events.emplace_back(make_hook(kind, update));
    } else if (kind == "goal_updated" || kind == "goalUpdated") {
        if (auto goal = extract_goal_progress(update))
            events.emplace_back(event::Goal { std::move(*goal) });
    } else {
        // Unlisted kinds, and updates with no kind at all, are judged by content. These checks are
        // not exclusive: one update can give a goal, a usage and a compaction event, in that
        // order.
        if (kind.starts_with("goal_") || (kind.starts_with("goal") && kind.find("update") != std::string::npos))
            if (auto goal = extract_goal_progress(update))
                events.emplace_back(event::Goal { std::move(*goal) });
        push_usage(events, kind, update);
        if (update.is_object()
            && jr::first_present(update, { "tokens_before", "tokensBefore", "tokens_after", "tokensAfter" }))
            if (auto snapshot = extract_compaction_snapshot(kind, update))
                events.emplace_back(event::ContextCompact { std::move(*snapshot) });
    }
}

// Accepts any JSON number above zero as a token total; zero, negatives and other types give an
// empty optional.
static std::optional<std::uint64_t> positive_total(json const* value)
{
    if (!value || !value->is_number())
        return std::nullopt;
    // Unsigned must be tested first, because `is_number_integer` is also true for unsigned values
    // and those above the signed 64-bit maximum would not survive the signed read.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>() > 0 ? std::optional(value->get<std::uint64_t>()) : std::nullopt;
    if (value->is_number_integer())
        return value->get<std::int64_t>() > 0 ? std::optional(static_cast<std::uint64_t>(value->get<std::int64_t>()))
                                              : std::nullopt;
    auto d = std::trunc(value->get<double>());
    // Written as a negation so that NaN is refused as well. Truncation came first, so 0.9 becomes
    // 0 and is refused, while 1.9 counts as 1.
    if (!(d > 0))
        return std::nullopt;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values
    // saturate instead.
    if (d >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

static std::string optional_text(std::optional<std::uint64_t> value)
{
    return value ? std::to_string(*value) : "None";
}

void handle_session_update(AcpClient& client, json const& params)
{
    client.touch_activity();

    auto session_id = jr::first_text(params, { "sessionId", "session_id" });
    // A `sessionId` that is present but not a string clears the id, even if `session_id` held a
    // usable one.
    if (auto const* sid = jr::member(params, "sessionId"); sid && !sid->is_string())
        session_id = std::nullopt;
    json const* update = jr::member(params, "update");
    if (!update)
        update = &params;
    std::string kind;
    if (auto const* k = jr::first_present(*update, { "sessionUpdate", "session_update" }); k && k->is_string())
        kind = k->get<std::string>();

    std::vector<AgentEvent> events;
    events.reserve(1);
    dispatch_kind(events, kind, *update);

    auto const* total = jr::pointer(params, "/_meta/totalTokens");
    if (!total)
        total = jr::pointer(params, "/_meta/total_tokens");
    // The metadata total is added only when no usage event already carries the same number. With
    // 5000 in both places one event goes out; with 5000 in the update and 6000 here, both do, this
    // one last.
    if (auto size = positive_total(total)) {
        bool reported = false;
        for (auto const& e : events)
            if (auto const* usage = std::get_if<event::Usage>(&e); usage && usage->snapshot.total_tokens == size)
                reported = true;
        if (!reported) {
            UsageSnapshot snapshot;
            snapshot.total_tokens = size;
            snapshot.source = "context_size";
            events.emplace_back(event::Usage { std::move(snapshot) });
        }
    }

    if (events.empty()) {
        logging::logger("pelmor_gui_lib::acp_client")->debug("acp session/update ignored kind={}", kind);
        return;
    }
    // Logging has to precede the send, since `retry` and `compact` point into the event that is
    // then moved away. Only the logged reason is shortened to 160 characters.
    for (auto& e : events) {
        if (auto const* retry = std::get_if<event::Retry>(&e))
            logging::logger("pelmor_gui_lib::acp_client")
                ->info("acp retry_state attempt={}/{} status={} reason={}", retry->attempt, retry->max_retries,
                    retry->status, first_chars(retry->reason, 160));
        if (auto const* compact = std::get_if<event::ContextCompact>(&e))
            logging::logger("pelmor_gui_lib::acp_client")
                ->info("acp context compact trigger={} before={} after={}", compact->snapshot.trigger,
                    optional_text(compact->snapshot.tokens_before), optional_text(compact->snapshot.tokens_after));
        client.events().send(session_id, std::move(e));
    }
}

} // namespace pelmor::acp
