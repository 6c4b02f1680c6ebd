/*
 * Checks the text and JSON built for compaction, retry, usage, hook and goal notices. Each test
 * fills a snapshot or event struct, passes it to the builder and compares the result with
 * literals, so a renamed key or a changed separator fails here. Each kind of payload is also run
 * through check_event_payload under its event name, where a false result means the table has no
 * objection. The tests share no state and need no session or event loop.
 */
#include "session_events/notice_payloads.hpp"

#include "core/event_table.hpp"
#include "agent/content/provider_retry.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    // The pieces are joined by | in a fixed order: marker, trigger, token figures, note. The token
    // key depends on which figures exist: 120000 and 30000 give tokens:120000->30000, a lone first
    // figure gives tokens_before, a lone second one tokens_after, and with neither the piece is
    // dropped.
    TEST(NoticePayloads, CompactionNoticeTexts)
    {
        struct Case {
            char const* label;
            acp::CompactionSnapshot compaction;
            char const* text;
        };
        // The initialisers run trigger, tokens before, tokens after, summary, note. The trigger
        // match is case-sensitive, so Manual falls back to auto. A summary is trimmed before it
        // goes on its own line, and one made of blanks adds no line.
        Case const cases[] = {
            { "both figures", { "auto", 120000, 30000, std::nullopt, std::nullopt },
                "context_compact|auto|tokens:120000->30000" },
            { "manual", { "manual", 5, std::nullopt, std::nullopt, std::nullopt },
                "context_compact|manual|tokens_before:5" },
            { "Manual is not manual", { "Manual", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
                "context_compact|auto" },
            { "only after and a note", { "auto", std::nullopt, 30000, std::nullopt, "x" },
                "context_compact|auto|tokens_after:30000|note:x" },
            { "empty note left out", { "auto", std::nullopt, std::nullopt, std::nullopt, "" }, "context_compact|auto" },
            { "summary on its own line", { "auto", std::nullopt, std::nullopt, "  kept the plan \n", std::nullopt },
                "context_compact|auto\nkept the plan" },
            { "blank summary left out", { "auto", std::nullopt, std::nullopt, " \t", std::nullopt },
                "context_compact|auto" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(compaction_notice_text(c.compaction), c.text) << c.label;
    }

    TEST(NoticePayloads, CompactionMessageAndPayload)
    {
        // The odd trigger and the padded summary tell the two forms apart: the text turns them
        // into auto and s, while the payload's own trigger and summaryPreview keep the raw values.
        acp::CompactionSnapshot const compaction { "Manual", 10, std::nullopt, " s ", std::nullopt };
        auto const message = compaction_notice_message("m1", compaction, Timestamp {});
        EXPECT_EQ(message.role, "tool");
        EXPECT_EQ(message.marker, "context_compact");
        EXPECT_FALSE(message.is_error);
        EXPECT_FALSE(message.thought);
        EXPECT_FALSE(message.attachments);
        EXPECT_EQ(message.content, "context_compact|auto|tokens_before:10\ns");

        auto const payload = context_compact_payload("chat", "m1", compaction);
        // Comparing the dump also pins the key order, because the payload keeps insertion order
        // where a plain nlohmann::json sorts its keys. Unknown figures are sent as null, not left
        // out.
        EXPECT_EQ(payload.dump(),
            R"({"sessionId":"chat","messageId":"m1","trigger":"Manual","tokensBefore":10,"tokensAfter":null,)"
            R"("summaryPreview":" s ","note":null,"content":"context_compact|auto|tokens_before:10\ns"})");
        EXPECT_FALSE(check_event_payload("session://context_compact", nlohmann::json(payload)));
    }

    TEST(NoticePayloads, RetryBudgetAndGiveUpText)
    {
        struct Case {
            std::uint32_t attempt, max;
            std::string reason;
            std::uint32_t sent_max;
            char const* message;
        };
        // sent_max is the budget after clamping: 0 rises to 1, 40 drops to 15, and 3 and 5 pass
        // unchanged. A blank reason is left off together with its colon, but other reasons are not
        // trimmed, hence the two spaces before x in the last row.
        Case const cases[] = {
            { 1, 0, "", 1, "Provider request failed after 1 attempts (budget 1)" },
            { 3, 40, "dns error", 15, "Provider request failed after 3 attempts (budget 15): dns error" },
            { 3, 3, "  ", 3, "Provider request failed after 3 attempts (budget 3)" },
            { 2, 5, " x ", 5, "Provider request failed after 2 attempts (budget 5):  x " },
        };
        for (auto const& c : cases) {
            acp::event::Retry const retry { c.reason, "retrying", c.attempt, c.max };
            auto const payload = retry_payload(retry, true);
            EXPECT_EQ(payload["maxRetries"], c.sent_max);
            // The message is given an already clamped budget, whereas retry_payload takes the raw
            // maximum and clamps it itself.
            EXPECT_EQ(provider_retry_failure_message(c.attempt, clamp_retry_budget(c.max), c.reason), c.message);
            EXPECT_FALSE(check_event_payload("session://retry", nlohmann::json(payload)));
        }
        EXPECT_EQ(retry_payload({ "r", "s", 2, 9 }, false).dump(),
            R"({"attempt":2,"maxRetries":9,"reason":"r","status":"s","aborting":false})");
    }

    TEST(NoticePayloads, UsageHookAndGoalPayloadsFitTheTable)
    {
        acp::UsageSnapshot usage;
        usage.total_tokens = 10;
        usage.percentage = 4;
        usage.source = "acp";
        auto const usage_json = usage_payload("chat", usage);
        EXPECT_EQ(usage_json["totalTokens"], 10);
        EXPECT_TRUE(usage_json["inputTokens"].is_null());
        // Three fields were set, yet all 14 keys are present, since unset figures are kept as
        // null.
        EXPECT_EQ(usage_json.size(), 14u);
        EXPECT_FALSE(check_event_payload("session://usage", nlohmann::json(usage_json)));

        // The detail text comes third in the struct but after ok in the JSON, so the two orders
        // must not be mixed up. An empty session id stays an empty string and does not become
        // null.
        acp::event::Hook const hook { "post_tool", "PostToolUse", "ran", std::nullopt, { { "a", 1 } }, false };
        auto const hook_json = hook_payload("", hook);
        EXPECT_EQ(hook_json.dump(),
            R"({"sessionId":"","kind":"post_tool","eventName":"PostToolUse","toolName":null,"ok":false,"detail":"ran","update":{"a":1}})");
        EXPECT_FALSE(check_event_payload("session://hook", nlohmann::json(hook_json)));

        acp::GoalProgress goal;
        goal.goal_id = "g";
        goal.completed_deliverables = 1;
        goal.verifying_completion = true;
        auto const goal_json = goal_payload("chat", goal);
        EXPECT_EQ(goal_json.dump(),
            R"({"sessionId":"chat","goalId":"g","currentSubagentRole":null,"currentDeliverableTitle":null,)"
            R"("completedDeliverables":1,"totalDeliverables":null,"verifyingCompletion":true,"lastClassifierVerdict":null,"update":null})");
        EXPECT_FALSE(check_event_payload("session://goal", nlohmann::json(goal_json)));
    }

} // namespace
} // namespace pelmor
