/*
 * Turns the loosely shaped JSON an agent sends about permissions, questions, token usage, goals
 * and compaction into typed structs. The functions share no state and can be called in any order;
 * fields are often looked up under both camelCase and snake_case keys. Question parsing is nested:
 * the request hands entries to the question parser, which hands choices to the option parser, and
 * both drop entries with nothing to show. Usage has two readers with different rules: update
 * events go through a lenient one that clamps and truncates numbers, while prompt results accept
 * only integers above zero. An empty optional means the JSON held nothing usable of that kind.
 */
#include "agent/acp/extract.hpp"

#include "agent/acp/json_read.hpp"
#include "agent/acp/routing.hpp"
#include "core/unicode_text.hpp"

#include <cmath>
#include <limits>

namespace pelmor::acp {

using nlohmann::json;
namespace jr = json_read;

// ---------------------------------------------------------------- permission requests

PermissionRequest parse_permission_request(RpcId rpc_id, json const& params)
{
    PermissionRequest request;
    request.rpc_id = std::move(rpc_id);
    // Stays null when the request has no "toolCall", so the lookups below run on a null value and
    // end in their defaults.
    json tool_call = nullptr;
    if (auto const* found = jr::member(params, "toolCall"))
        tool_call = *found;

    request.tool_call_id = jr::first_text(tool_call, { "toolCallId", "tool_call_id" }).value_or("");
    request.title = jr::text(jr::member(tool_call, "title")).value_or("Tool permission");

    // The first of the three places that exists decides, even if its value is then rejected. A
    // vendor name of "tool" therefore leads to the title check below, not to the plain "name"
    // member.
    std::string const vendor_name_pointer = "/_meta/" + std::string(vendor_prefix) + "/tool/name";
    json const* candidate = jr::pointer(tool_call, vendor_name_pointer);
    if (!candidate)
        candidate = jr::pointer(tool_call, "/_meta/tool/name");
    if (!candidate)
        candidate = jr::member(tool_call, "name");
    auto name = jr::text(candidate);
    // "tool" says nothing about which tool is meant, so it counts as no name at all.
    if (name && !name->empty() && *name != "tool") {
        request.tool_name = *name;
    } else {
        // A title serves as the tool name only when it looks like an identifier: one word with an
        // underscore. "read_file" is taken, while "Read file" is not and falls through to "kind",
        // then to the literal "tool".
        auto trimmed = jr::trim(request.title);
        if (!trimmed.empty() && trimmed != "Tool permission" && trimmed.find(' ') == std::string::npos
            && trimmed.find('_') != std::string::npos)
            request.tool_name = trimmed;
        else if (auto kind = jr::text(jr::member(tool_call, "kind")))
            request.tool_name = *kind;
        else
            request.tool_name = "tool";
    }

    json const* options = nullptr;
    if (params.is_object())
        options = jr::first_present(params, { "options", "permissionOptions" });
    // Options beside the tool call win over options inside it. Whatever is found is copied without
    // a check of its type; only when neither place has any does the result become an empty array.
    if (!options)
        options = jr::member(tool_call, "options");
    request.options = options ? *options : json::array();
    request.params = params;
    return request;
}

// ---------------------------------------------------------------- questions

static std::optional<AskUserOption> parse_option(json const& value, std::size_t position)
{
    // The fallback id uses the position in the agent's array, not in the filtered list, so dropped
    // entries leave gaps: ["A", " ", "B"] gives opt-0 and opt-2.
    auto default_id = "opt-" + std::to_string(position);
    if (value.is_string()) {
        auto label = jr::trim(value.get<std::string>());
        if (label.empty())
            return std::nullopt;
        return AskUserOption { default_id, label, std::nullopt };
    }
    if (!value.is_object())
        return std::nullopt;
    auto label_text = jr::first_text(value, { "label", "name", "text", "title", "value" });
    if (!label_text)
        return std::nullopt;
    auto label = jr::trim(*label_text);
    if (label.empty())
        return std::nullopt;
    // "value" is the last choice for both label and id. {"label": "Yes", "value": "y"} shows "Yes"
    // with id "y", while {"value": "y"} alone uses "y" for both.
    AskUserOption option { jr::first_text(value, { "id", "optionId", "option_id", "value" }).value_or(default_id),
        label, std::nullopt };
    if (auto description = jr::first_text(value, { "description", "desc", "detail" })) {
        auto trimmed = jr::trim(*description);
        if (!trimmed.empty())
            option.description = trimmed;
    }
    return option;
}

// Accepts a bare string or an object. A bare string becomes a free-text question without options
// whose id is its position; nullopt means there is neither text nor a usable option to show.
std::optional<AskUserQuestion> parse_ask_user_question(json const& value, std::size_t position)
{
    if (value.is_string()) {
        auto text = jr::trim(value.get<std::string>());
        if (text.empty())
            return std::nullopt;
        return AskUserQuestion { std::to_string(position), text, {}, false };
    }
    if (!value.is_object())
        return std::nullopt;
    auto text = jr::trim(jr::first_text(value, { "question", "prompt", "text", "header", "title" }).value_or(""));
    AskUserQuestion question;
    if (auto const* multi = jr::first_present(value, { "multiSelect", "multi_select" }); multi && multi->is_boolean())
        question.multi_select = multi->get<bool>();
    question.id = jr::first_text(value, { "id", "questionId", "question_id" }).value_or(std::to_string(position));
    if (auto const* options = jr::first_present(value, { "options", "choices" }); options && options->is_array()) {
        for (std::size_t i = 0; i < options->size(); ++i)
            if (auto option = parse_option((*options)[i], i))
                question.options.push_back(std::move(*option));
    }
    // Options alone are enough for a question, which then gets a numbered heading. The heading
    // counts from 1 while the default id counts from 0, so the first entry reads "Question 1" with
    // id "0".
    if (!text.empty())
        question.question = text;
    else if (!question.options.empty())
        question.question = "Question " + std::to_string(position + 1);
    else
        return std::nullopt;
    return question;
}

// Tries three shapes in turn: a "questions" array, then the params themselves as one question,
// then a bare message. The question list stays empty when none of them fits, though the tool call
// id may still be set.
AskUserParams parse_ask_user_params(json const& params)
{
    AskUserParams result;
    result.tool_call_id = jr::first_text(params, { "toolCallId", "tool_call_id" });
    if (auto const* questions = jr::member(params, "questions"); questions && questions->is_array()) {
        for (std::size_t i = 0; i < questions->size(); ++i)
            if (auto question = parse_ask_user_question((*questions)[i], i))
                result.questions.push_back(std::move(*question));
        // An array whose entries were all dropped does not end the search; the flat shapes below
        // still get their turn.
        if (!result.questions.empty())
            return result;
    }
    if (auto question = parse_ask_user_question(params, 0)) {
        result.questions.push_back(std::move(*question));
        return result;
    }
    // Reached for params such as {"message": "Continue?"}, because the question parser does not
    // read "message".
    if (auto prompt = jr::first_text(params, { "prompt", "message", "text" })) {
        auto text = jr::trim(*prompt);
        if (!text.empty())
            result.questions.push_back(AskUserQuestion { "0", text, {}, false });
    }
    return result;
}

// ---------------------------------------------------------------- usage

std::optional<std::uint64_t> lenient_count(json const& value)
{
    // Unsigned must be tested first: the library's integer test is also true for unsigned values,
    // and reading one above the signed 64-bit maximum as signed would turn it negative and then
    // into 0.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    if (value.is_number_float()) {
        auto d = value.get<double>();
        // Written as a negated comparison so that NaN, which compares false with everything, also
        // gives 0 along with zero and negative values.
        if (!(d > 0))
            return 0;
        // The literal is 2^64, the first double that no longer fits. Converting it or anything
        // larger, infinity included, would be undefined behaviour, so it saturates; smaller values
        // lose their fraction, as in 12.9 to 12.
        if (d >= 18446744073709551616.0)
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(std::trunc(d));
    }
    return std::nullopt;
}

// The first key whose value counts as a number; keys holding anything else are passed over.
static std::optional<std::uint64_t> count_of(json const& object, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (auto const* value = jr::member(object, key))
            if (auto count = lenient_count(*value))
                return count;
    return std::nullopt;
}

// Reads the counts from a nested usage object when there is one, otherwise from the update itself.
// The kind does not choose the keys; it only filters some compaction events and fills in the
// source.
std::optional<UsageSnapshot> extract_usage_snapshot(std::string_view kind, json const& update)
{
    json const* u = &update;
    // "tokens" may be an object or a plain number. A number leaves `u` on the update, where the
    // total lookup further down reads the same key as a count.
    if (auto const* nested = jr::first_present(update, { "usage", "tokenUsage", "token_usage", "tokens" });
        nested && nested->is_object())
        u = nested;

    UsageSnapshot s;
    s.input_tokens = count_of(*u, { "inputTokens", "input_tokens", "promptTokens", "prompt_tokens", "input" });
    s.output_tokens
        = count_of(*u, { "outputTokens", "output_tokens", "completionTokens", "completion_tokens", "output" });
    s.system_tokens = count_of(*u, { "systemTokens", "system_tokens", "system" });
    s.tools_tokens = count_of(*u, { "toolsTokens", "tools_tokens", "toolTokens", "tool_tokens", "tools" });
    s.history_tokens
        = count_of(*u, { "historyTokens", "history_tokens", "messagesTokens", "messages_tokens", "history" });
    s.cached_read_tokens
        = count_of(*u, { "cachedReadTokens", "cached_read_tokens", "cache_read_input_tokens", "cachedTokens" });
    s.cache_creation_tokens
        = count_of(*u, { "cacheCreationTokens", "cache_creation_tokens", "cache_creation_input_tokens" });
    s.reasoning_tokens = count_of(*u, { "reasoningTokens", "reasoning_tokens" });
    s.cost_usd_ticks = count_of(*u, { "costUsdTicks", "cost_usd_ticks" });

    bool from_used_key = false;
    if (auto used = count_of(*u, { "tokens_used", "tokensUsed", "usedTokens", "used_tokens" })) {
        s.total_tokens = used;
        from_used_key = true;
    } else if (auto total
        = count_of(*u, { "totalTokens", "total_tokens", "contextTokens", "context_tokens", "tokens", "total" })) {
        s.total_tokens = total;
    } else if (s.input_tokens && s.output_tokens) {
        // Unsigned addition wraps on overflow, which shows as a sum smaller than one of its
        // operands; the total then saturates. Normally 100 in and 20 out give 120.
        auto sum = *s.input_tokens + *s.output_tokens;
        s.total_tokens = sum < *s.input_tokens ? std::numeric_limits<std::uint64_t>::max() : sum;
    }

    // Window and percentage may sit beside the nested usage object instead of in it, hence the
    // second lookup on the outer update. A percentage is read as a count too, so 42.7 becomes 42.
    s.context_window = count_of(*u, { "context_window", "contextWindow", "context_window_tokens" });
    if (!s.context_window)
        s.context_window = count_of(update, { "context_window", "contextWindow", "context_window_tokens" });
    s.percentage = count_of(*u, { "percentage", "percent", "context_usage_pct" });
    if (!s.percentage)
        s.percentage = count_of(update, { "percentage", "percent", "context_usage_pct" });

    // Context window and percentage are deliberately absent from this test: without a token count
    // or a cost they do not make a snapshot.
    if (!s.total_tokens && !s.input_tokens && !s.output_tokens && !s.system_tokens && !s.tools_tokens
        && !s.history_tokens && !s.cached_read_tokens && !s.cache_creation_tokens && !s.reasoning_tokens
        && !s.cost_usd_ticks)
        return std::nullopt;

    // A compaction event that reports before and after sizes but no total is not a usage reading;
    // extract_compaction_snapshot reads those keys. Kinds containing "started" are exempt.
    if (kind.find("compact") != std::string_view::npos && !s.total_tokens
        && kind.find("started") == std::string_view::npos
        && jr::first_present(update, { "tokens_before", "tokensBefore", "tokens_after", "tokensAfter" }))
        return std::nullopt;

    // Any prefix before this suffix is dropped, so consumers see one fixed name. An empty kind
    // becomes "tokens_used" only when the total came from a used-tokens key and neither input nor
    // output was given.
    if (kind.ends_with("auto_compact_started"))
        s.source = "auto_compact_started";
    else if (kind.empty() && !s.input_tokens && !s.output_tokens && from_used_key)
        s.source = "tokens_used";
    else
        s.source = std::string(kind);
    return s;
}

// Prompt results: the first key present decides; only integers above zero count.
static std::optional<std::uint64_t> positive_first(json const& object, std::initializer_list<std::string_view> keys)
{
    // No later key is tried after a zero: {"totalTokens": 0, "total_tokens": 50} gives nullopt.
    auto const* value = jr::first_present(object, keys);
    auto count = jr::unsigned_integer(value);
    if (count && *count > 0)
        return count;
    return std::nullopt;
}

// Returns a snapshot even for input that is not an object, with only the source set. Unlike
// extract_usage_snapshot, it does not add input and output when the total is missing.
UsageSnapshot usage_from_prompt_result(json const& usage)
{
    UsageSnapshot s;
    s.source = "turn_completed";
    if (!usage.is_object())
        return s;
    s.total_tokens = positive_first(usage, { "totalTokens", "total_tokens" });
    s.input_tokens = positive_first(usage, { "inputTokens", "input_tokens" });
    s.output_tokens = positive_first(usage, { "outputTokens", "output_tokens" });
    s.cached_read_tokens = positive_first(usage, { "cachedReadTokens", "cache_read_input_tokens" });
    s.cache_creation_tokens = positive_first(usage, { "cacheCreationTokens", "cache_creation_input_tokens" });
    s.reasoning_tokens = positive_first(usage, { "reasoningTokens", "reasoning_tokens" });
    s.cost_usd_ticks = positive_first(usage, { "costUsdTicks", "cost_usd_ticks" });
    return s;
}

// ---------------------------------------------------------------- goals and compaction

static std::optional<std::uint32_t> count32(json const* value)
{
    auto n = jr::unsigned_integer(value);
    if (!n)
        return std::nullopt;
    // Keeps the low 32 bits instead of saturating, so 4294967298 becomes 2.
    return static_cast<std::uint32_t>(*n & 0xFFFFFFFFu);
}

std::optional<GoalProgress> extract_goal_progress(json const& update)
{
    GoalProgress g;
    g.goal_id = jr::first_text(update, { "goalId", "goal_id" });
    g.current_subagent_role = jr::first_text(update, { "currentSubagentRole", "current_subagent_role", "role" });
    g.current_deliverable_title = jr::first_text(update, { "currentDeliverableTitle", "current_deliverable_title" });
    g.completed_deliverables
        = count32(jr::first_present(update, { "completedDeliverables", "completed_deliverables" }));
    g.total_deliverables = count32(jr::first_present(update, { "totalDeliverables", "total_deliverables" }));
    if (auto const* verifying = jr::first_present(update, { "verifyingCompletion", "verifying_completion" });
        verifying && verifying->is_boolean())
        g.verifying_completion = verifying->get<bool>();
    g.last_classifier_verdict = jr::first_text(update, { "lastClassifierVerdict", "last_classifier_verdict" });
    g.update = update;

    // The counts are tested for presence, not value, so a report of 0 completed deliverables still
    // qualifies as progress.
    bool any = g.goal_id || g.current_subagent_role || g.current_deliverable_title || g.completed_deliverables
        || g.total_deliverables || g.verifying_completion || g.last_classifier_verdict;
    // With no field recognised, the update still counts as a goal if it has an objective,
    // deliverables or a goal update kind; the caller then finds the details in the raw copy kept
    // in `update`.
    if (!any) {
        auto kind = jr::first_text(update, { "sessionUpdate", "session_update" });
        bool goal_kind = kind && (*kind == "goal_updated" || *kind == "goalUpdated");
        if (!jr::member(update, "objective") && !jr::member(update, "deliverables") && !goal_kind)
            return std::nullopt;
    }
    return g;
}

// Combines sizes, summary, note and trigger of a compaction event. The kind both helps choose the
// trigger and can by itself justify a snapshot.
std::optional<CompactionSnapshot> extract_compaction_snapshot(std::string_view kind, json const& update)
{
    CompactionSnapshot c;
    c.tokens_before = jr::unsigned_integer(jr::first_present(update, { "tokens_before", "tokensBefore" }));
    c.tokens_after = jr::unsigned_integer(jr::first_present(update, { "tokens_after", "tokensAfter" }));
    if (auto summary = jr::first_text(update, { "summary_preview", "summaryPreview", "summary" }))
        c.summary_preview = std::string(first_chars(*summary, 500));
    c.note = jr::first_text(update, { "note", "message", "reason" });

    auto trigger = jr::first_text(update, { "trigger", "trigger_type", "triggerType" });
    auto lowered = trigger ? ascii_lower(*trigger) : std::string();
    // Manual is tested first and wins a conflict: trigger "auto" with a kind containing "manual"
    // gives "manual". Matching ignores ASCII case, but an unknown trigger is kept as the agent
    // spelled it, and a missing one defaults to "auto".
    if ((trigger && lowered == "manual") || kind.find("manual") != std::string_view::npos)
        c.trigger = "manual";
    else if ((trigger && lowered == "auto") || kind.find("auto") != std::string_view::npos || kind == "tokens_used"
        || kind == "compaction_checkpoint")
        c.trigger = "auto";
    else if (trigger && !trigger->empty())
        c.trigger = *trigger;
    else
        c.trigger = "auto";

    // A note or trigger alone is not enough, since keys like "message" and "reason" are too
    // general to mark a compaction.
    if (!c.tokens_before && !c.tokens_after && !c.summary_preview && kind.find("compact") == std::string_view::npos
        && kind != "tokens_used")
        return std::nullopt;
    return c;
}

} // namespace pelmor::acp
