#include "session_events/handlers.hpp"

#include "core/event_table.hpp"
#include "store/path_scope.hpp"
#include "session_events/dispatch_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pelmor {
namespace {

    namespace ev = acp::event;
    using test::Emitted;
    using test::SessionEventsDispatch;

    // Title and kind are fixed, so two calls with the same id differ only in status and update.
    ev::ToolCall tool(std::string id, std::string status, nlohmann::json update = nlohmann::json::object())
    {
        return ev::ToolCall { std::move(id), "Run tests", "execute", std::move(status), std::move(update) };
    }

    // Checks what the recorder has gathered so far, so it belongs at the end of a test. The
    // payload is printed on failure to show which field did not fit.
    void expect_fits_table(Emitted& emitted)
    {
        for (auto const& [name, payload] : emitted.all())
            EXPECT_EQ(check_event_payload(name, payload), std::nullopt) << name << " " << payload.dump();
    }

    TEST_F(SessionEventsDispatch, ToolCallDuringReplayIsDropped)
    {
        test::LogCapture log;
        Emitted emitted;
        auto id = live_turn();
        with_live([](SessionRuntime& r) {
            r.prompt_in_flight = false;
            return 0;
        });
        // Even a completed call, which would be stored during a turn, leaves neither event nor
        // message here. The log line names the call and its status.
        dispatch("p1", "a1", tool("t1", "completed"));
        EXPECT_TRUE(emitted.all().empty());
        EXPECT_TRUE(load_session_messages(id).empty());
        EXPECT_FALSE(
            log.matching("acp tool_call dropped: no prompt in flight (replay) id=t1 status=completed").empty());
    }

    TEST_F(SessionEventsDispatch, ToolStepsReachTheJournalOnlyWhenTheyEnd)
    {
        Emitted emitted;
        auto id = live_turn();
        // An empty status is reported as in_progress. The call is then open but has no stored
        // message, because a step is written only when it ends.
        dispatch("p1", "a1", tool("t1", ""));
        auto tools = emitted.named("session://tool");
        ASSERT_EQ(tools.size(), 1u);
        EXPECT_EQ(tools[0]["status"], "in_progress");
        EXPECT_EQ(tools[0]["toolCallId"], "t1");
        EXPECT_TRUE(load_session_messages(id).empty());
        EXPECT_TRUE(with_live([](SessionRuntime& r) { return r.open_tool_ids.contains("t1"); }));

        dispatch("p1", "a1", tool("t1", "completed"));
        auto stored = load_session_messages(id);
        ASSERT_EQ(stored.size(), 1u);
        // The message id comes from the tool call id, t1 giving "tool-t1", so a later update of
        // the same call finds the same message.
        EXPECT_EQ(stored[0].id, "tool-t1");
        EXPECT_EQ(stored[0].role, "tool");
        EXPECT_EQ(stored[0].marker, "tool_step");
        EXPECT_FALSE(stored[0].is_error);
        EXPECT_TRUE(stored[0].content.starts_with("tool_step|completed|")) << stored[0].content;
        EXPECT_FALSE(with_live([](SessionRuntime& r) { return r.open_tool_ids.contains("t1"); }));
        expect_fits_table(emitted);
    }

    // One end status and what it leaves in the journal. The is_error field counts only when stored
    // is true, as the test returns before reading it otherwise.
    struct StatusCase {
        std::string_view name;
        std::string status;
        bool stored;
        bool is_error;
    };

    // The dispatch fixture is already a test class, so only the parameter interface is added to
    // it.
    class SessionEventsToolStatus : public SessionEventsDispatch, public ::testing::WithParamInterface<StatusCase> { };

    TEST_P(SessionEventsToolStatus, MatchesTable)
    {
        auto const& c = GetParam();
        auto id = live_turn();
        // Opens the call first, so that finding it gone afterwards shows that the end status
        // closed it.
        dispatch("p1", "a1", tool("t1", "in_progress"));
        dispatch("p1", "a1", tool("t1", c.status));
        auto stored = load_session_messages(id);
        // Checked ahead of the early return, because a status that stores nothing must close the
        // call as well.
        EXPECT_FALSE(with_live([](SessionRuntime& r) { return r.open_tool_ids.contains("t1"); }));
        if (!c.stored) {
            EXPECT_TRUE(stored.empty());
            return;
        }
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].is_error, c.is_error);
    }

    // Spelling matters: "cancelled" is stored without an error, while "canceled" closes the call
    // and stores nothing, just like "rejected". Of the stored ones, "failed" and "error" are
    // marked as errors.
    std::vector<StatusCase> const status_cases = {
        { "completed", "completed", true, false },
        { "cancelled", "cancelled", true, false },
        { "canceled_one_l", "canceled", false, false },
        { "failed", "failed", true, true },
        { "error", "error", true, true },
        { "rejected", "rejected", false, false },
    };

    // The case name becomes part of the test name, where only letters, digits and underscores are
    // allowed. The generator must return a std::string, hence the conversion from string_view.
    INSTANTIATE_TEST_SUITE_P(Cases, SessionEventsToolStatus, ::testing::ValuesIn(status_cases),
        [](auto const& info) { return std::string(info.param.name); });

    // The second completion of t1 lacks the command and would give a less telling label. It must
    // neither replace the stored content nor add a second message.
    TEST_F(SessionEventsDispatch, PoorerSecondLabelKeepsTheStoredStep)
    {
        auto id = live_turn();
        nlohmann::json rich { { "rawInput", { { "command", "ctest --output-on-failure" } } } };
        dispatch("p1", "a1", tool("t1", "completed", rich));
        auto const first = load_session_messages(id).at(0).content;
        dispatch("p1", "a1", tool("t1", "completed"));
        auto stored = load_session_messages(id);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].content, first);
    }

    TEST_F(SessionEventsDispatch, DiffTextsTravelWithTheStep)
    {
        Emitted emitted;
        live_turn();
        // The texts sit inside rawInput, where old_string becomes the event's "before" and
        // new_string its "after". They are sent while the call is still in progress.
        nlohmann::json update { { "rawInput",
            { { "path", "/p/a.txt" }, { "old_string", "x" }, { "new_string", "y" } } } };
        dispatch("p1", "a1", ev::ToolCall { "t2", "Edit a.txt", "edit", "in_progress", update });
        auto tools = emitted.named("session://tool");
        ASSERT_EQ(tools.size(), 1u);
        EXPECT_EQ(tools[0]["before"], "x");
        EXPECT_EQ(tools[0]["after"], "y");
    }

    TEST_F(SessionEventsDispatch, GeneratedImageInsideAllowedRootsIsAttachedOnce)
    {
        // Runs after the fixture has set up its home directory and before any dispatch, since the
        // image path is checked against these roots.
        compute_allowed_roots();
        Emitted emitted;
        live_turn();
        auto const image = home.path() / "out" / "cat.png";
        std::filesystem::create_directories(image.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before the event names it.
        std::ofstream(image) << "png";
        nlohmann::json update { { "rawOutput", { { "path", image.string() } } } };
        dispatch("p1", "a1", ev::ToolCall { "t3", "Draw", "other", "completed", update });
        // A different call id with the same path. The image is announced again, giving two events,
        // but the runtime keeps a single attachment for it.
        dispatch("p1", "a1", ev::ToolCall { "t4", "Draw", "other", "completed", update });
        auto images = emitted.named("session://generated_image");
        ASSERT_EQ(images.size(), 2u);
        EXPECT_EQ(images[0]["kind"], "image");
        EXPECT_EQ(images[0]["name"], "cat.png");
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.open_attachments.size(); }), 1u);
        expect_fits_table(emitted);
    }

    TEST_F(SessionEventsDispatch, MediaOutsideAllowedRootsIsNeitherShownNorServed)
    {
        compute_allowed_roots();
        Emitted emitted;
        live_turn();
        test::TempDir outside;
        auto const image = outside.path() / "sub" / "secret.png";
        std::filesystem::create_directories(image.parent_path());
        // The file really exists, so a missing event can only be due to its place outside the
        // roots.
        std::ofstream(image) << "png";
        nlohmann::json update { { "rawOutput", { { "path", image.string() } } } };
        dispatch("p1", "a1", ev::ToolCall { "t5", "Draw", "other", "completed", update });
        EXPECT_TRUE(emitted.named("session://generated_image").empty());
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.open_attachments.size(); }), 0u);
    }

    TEST_F(SessionEventsDispatch, ReleaseClosesTheToolAndTheAuthoritativeCompletionEndsTheTurn)
    {
        Emitted emitted;
        auto id = live_turn();
        dispatch("p1", "a1", ev::TextChunk { "done soon", "m", false, false });
        dispatch("p1", "a1", tool("t1", "in_progress"));
        // The false flag marks this completion as not authoritative, so the turn stays open after
        // it.
        dispatch("p1", "a1", ev::PromptComplete { "end_turn", false });
        dispatch("p1", "a1", ev::TaskFinished { "t1" });
        // TaskFinished moves t1 from the open ids to the closed ones, though no end status for the
        // call was ever received.
        EXPECT_TRUE(with_live([](SessionRuntime& r) { return r.open_tool_ids.empty(); }));
        EXPECT_TRUE(with_live([](SessionRuntime& r) { return r.closed_tool_ids.contains("t1"); }));
        // The prompt is still in flight: nothing ends the turn but its authoritative completion.
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::streaming);
        EXPECT_EQ(emitted.names().back(), "session://state");
        dispatch("p1", "a1", ev::PromptComplete { "end_turn", true });
        EXPECT_EQ(with_live([](SessionRuntime& r) { return r.state; }), SessionState::ready);
        // The streamed text is the first stored message once the turn has ended.
        EXPECT_EQ(load_session_messages(id).at(0).content, "done soon");
    }

    TEST_F(SessionEventsDispatch, ReleaseDuringReplayChangesNothing)
    {
        Emitted emitted;
        live_turn();
        dispatch("p1", "a1", tool("t1", "in_progress"));
        with_live([](SessionRuntime& r) {
            r.prompt_in_flight = false;
            return 0;
        });
        // Discards the event from opening t1, so the check below sees only what the release emits.
        emitted.clear();
        dispatch("p1", "a1", ev::TaskFinished { "t1" });
        EXPECT_TRUE(with_live([](SessionRuntime& r) { return r.open_tool_ids.contains("t1"); }));
        EXPECT_TRUE(emitted.all().empty());
    }

} // namespace
} // namespace pelmor
