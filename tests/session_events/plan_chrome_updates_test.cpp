/*
 * Checks how plan updates from the agent are merged into the plan_chrome.json stored for a chat.
 * Each test points the application home at a temporary folder, optionally saves a starting state,
 * calls apply_plan_to_chrome and reads the file back. An update with an rpc id is an approval
 * request and opens a gate; one without is a plain update. The rest covers what must survive a
 * merge, when a bar closed by the user may return, and that a deleted chat stays deleted.
 */
#include "session_events/plan_chrome_updates.hpp"

#include "store/plan_chrome.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pelmor {
namespace {

    // The folder must be declared before the environment override, which takes its path from it.
    // The chat's directory is created up front because updates for a chat without one are dropped.
    struct ChromeHome {
        test::TempDir home;
        test::ScopedEnv env { "PELMOR_GUI_HOME", home.path().string() };
        ChromeHome() { std::filesystem::create_directories(home / "sessions" / "chat"); }
        std::filesystem::path file() const { return home / "sessions" / "chat" / "plan_chrome.json"; }
        // A missing or unreadable file shows up as default values, so a test fails on its
        // expectations instead of on an empty optional.
        PlanChromeStored stored() const { return load_plan_chrome("chat").value_or(PlanChromeStored {}); }
    };

    // Entries are numbered from step 0, so a test can tell from the content which ones were kept.
    nlohmann::json entries(std::size_t count)
    {
        auto list = nlohmann::json::array();
        for (std::size_t i = 0; i < count; ++i)
            list.push_back({ { "content", "step " + std::to_string(i) }, { "status", "pending" } });
        return list;
    }

    TEST(PlanChromeUpdates, UpdatesThenApprovalRequest)
    {
        ChromeHome home;
        apply_plan_to_chrome("chat", entries(2), "  # Plan  ", std::nullopt, std::nullopt);
        // The second update carries only a tool call id. The body from the first one has to
        // survive, and the padded id is stored trimmed, as the body was.
        apply_plan_to_chrome("chat", nlohmann::json::array(), std::nullopt, std::nullopt, " tool-1 ");
        auto waiting = home.stored();
        EXPECT_TRUE(waiting.waiting);
        EXPECT_TRUE(waiting.visible);
        EXPECT_FALSE(waiting.awaiting_agent_approval);
        EXPECT_EQ(waiting.body, "# Plan");
        EXPECT_EQ(waiting.entries, entries(2)); // an empty list keeps the stored entries
        EXPECT_EQ(waiting.tool_call_id, "tool-1");
        EXPECT_FALSE(waiting.updated_at.empty());

        // The rpc id turns the plain wait into an approval gate: waiting goes off,
        // awaiting_agent_approval comes on, and 42 is stored for the answer. The new entry list
        // replaces the old one whole, so two entries become one.
        apply_plan_to_chrome("chat", entries(1), "   ", 42, std::nullopt);
        auto gate = home.stored();
        EXPECT_FALSE(gate.waiting);
        EXPECT_TRUE(gate.awaiting_agent_approval);
        EXPECT_EQ(gate.rpc_id, 42u);
        EXPECT_EQ(gate.body, "# Plan"); // blank bodies keep the old one
        EXPECT_EQ(gate.entries, entries(1));

        // With a gate open, a plain update leaves `waiting` alone.
        apply_plan_to_chrome("chat", entries(3), std::nullopt, std::nullopt, std::nullopt);
        EXPECT_FALSE(home.stored().waiting);
    }

    TEST(PlanChromeUpdates, KeepsTheFirst200Entries)
    {
        ChromeHome home;
        apply_plan_to_chrome("chat", entries(250), std::nullopt, std::nullopt, std::nullopt);
        auto const stored = home.stored();
        ASSERT_EQ(stored.entries.size(), 200u);
        // Of steps 0 to 249 the first 200 stay, so the last one kept is step 199; the tail is cut,
        // not the start.
        EXPECT_EQ(stored.entries.back()["content"], "step 199");
    }

    TEST(PlanChromeUpdates, AClosedBarReopensOnlyForAnotherPlan)
    {
        struct Case {
            char const* label;
            std::optional<std::uint64_t> rpc_id;
            std::optional<std::string> tool_call_id;
            bool reopens;
        };
        // When an rpc id is given it alone decides: request 5 stays closed even with tool-8, and
        // request 6 reopens even with the closed tool-7. Without one, a different tool call id
        // reopens the bar, and an update with neither id leaves it closed.
        Case const cases[] = {
            { "plain update", std::nullopt, std::nullopt, false },
            { "update of the closed tool call", std::nullopt, "tool-7", false },
            { "update of another tool call", std::nullopt, "tool-8", true },
            { "the closed approval request", 5, std::nullopt, false },
            { "the closed request with another tool call", 5, "tool-8", false },
            { "a new approval request", 6, std::nullopt, true },
            { "a new request for the closed tool call", 6, "tool-7", true },
        };
        for (auto const& c : cases) {
            ChromeHome home;
            PlanChromeStored closed;
            closed.body = "old";
            closed.user_closed = true;
            closed.closed_rpc_id = 5;
            closed.closed_tool_call_id = "tool-7";
            closed.updated_at = "2026-01-01T00:00:00Z";
            ASSERT_TRUE(save_plan_chrome("chat", closed));
            // The raw bytes are compared, so a rejected update may not rewrite the file at all,
            // not even to refresh updated_at.
            auto const before = test::read_file(home.file());
            apply_plan_to_chrome("chat", entries(1), "new", c.rpc_id, c.tool_call_id);
            if (!c.reopens) {
                EXPECT_EQ(test::read_file(home.file()), before) << c.label;
                continue;
            }
            auto const after = home.stored();
            // Reopening also clears both remembered ids; if they stayed, they would describe a
            // closing that no longer holds.
            EXPECT_FALSE(after.user_closed) << c.label;
            EXPECT_FALSE(after.closed_rpc_id) << c.label;
            EXPECT_FALSE(after.closed_tool_call_id) << c.label;
            EXPECT_TRUE(after.visible) << c.label;
            EXPECT_EQ(after.body, "new") << c.label;
        }
    }

    TEST(PlanChromeUpdates, ShowsTheBarAgainAndClearsAStaleGate)
    {
        ChromeHome home;
        PlanChromeStored stale;
        stale.bar_dismissed = true;
        stale.gate_stale = true;
        stale.title = "Title";
        ASSERT_TRUE(save_plan_chrome("chat", stale));
        // A new request, here 9, brings back a dismissed bar and replaces the stale gate. The call
        // has no title argument, so the stored title must be carried over.
        apply_plan_to_chrome("chat", entries(1), std::nullopt, 9, std::nullopt);
        auto const after = home.stored();
        EXPECT_TRUE(after.visible);
        EXPECT_FALSE(after.bar_dismissed);
        EXPECT_FALSE(after.gate_stale);
        EXPECT_EQ(after.title, "Title");
    }

    TEST(PlanChromeUpdates, NeverBringsBackADeletedChat)
    {
        ChromeHome home;
        // The missing directory is the sign that the chat was deleted. An update arriving late
        // must not create it again, even when it carries an approval request.
        std::filesystem::remove_all(home.home / "sessions" / "chat");
        apply_plan_to_chrome("chat", entries(1), "plan", 3, std::nullopt);
        apply_plan_to_chrome("  ", entries(1), "plan", 3, std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(home.home / "sessions" / "chat"));
    }

} // namespace
} // namespace pelmor
