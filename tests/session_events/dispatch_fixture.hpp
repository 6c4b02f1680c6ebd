#pragma once

// A live chat on a session manager of its own, with a fake clock, an application home of its
// own and a record of every event emitted, for the event dispatcher's scenario tests.

#include "core/events.hpp"
#include "session_events/dispatch.hpp"
#include "session_manager/manager.hpp"
#include "store/messages.hpp"
#include "support/acp_harness.hpp"
#include "support/event_recorder.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::test {

// Every event emitted while it lives, in order.
using Emitted = EventRecorder;

// A manager on its own loop, a fake clock and an application home of its own.
class SessionEventsDispatch : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv gui_home { "PELMOR_GUI_HOME", home.path().string() };
    acp::test::IoThread io;
    ManagerHandle manager = std::make_shared<SessionManager>(io.executor());
    Instant fake_now = Instant {} + std::chrono::seconds(1000);

    void SetUp() override
    {
        manager->clock = [this] { return fake_now; };
    }

    std::string new_chat()
    {
        auto created = create_session_record(std::nullopt, "Chat", false);
        EXPECT_TRUE(created) << created.error().message;
        return created->id;
    }

    static SessionRuntime runtime_on(std::string const& id, std::string process_id,
        std::optional<std::string> agent_session_id, SessionState state = SessionState::ready)
    {
        auto runtime = make_runtime(id, {});
        runtime.meta.id = id;
        runtime.process_id = std::move(process_id);
        runtime.meta.agent_session_id = std::move(agent_session_id);
        runtime.state = state;
        return runtime;
    }

    // A live chat with a turn just begun.
    std::string live_turn(std::string process_id = "p1", std::optional<std::string> agent_sid = "a1")
    {
        auto id = new_chat();
        auto runtime = runtime_on(id, std::move(process_id), std::move(agent_sid));
        EXPECT_TRUE(begin_stream(runtime, fake_now));
        runtime.streaming_message_id.reset();
        auto live = manager->live();
        *live = std::move(runtime);
        return id;
    }

    void dispatch(std::string process_id, std::optional<std::string> agent_sid, acp::AgentEvent event)
    {
        io.run(dispatch_live_event(manager, std::move(process_id), { std::move(agent_sid), std::move(event) }));
    }

    template<typename F>
    auto with_live(F&& read)
    {
        auto live = manager->live();
        return read(**live);
    }
};

} // namespace pelmor::test
