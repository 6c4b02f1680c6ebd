#pragma once

#include "commands/app_handle.hpp"
#include "core/executors.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/control.hpp"
#include "session_manager/manager.hpp"
#include "support/live_events.hpp"
#include "support/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace pelmor::test {

// Runs `work` on the application's run time, where the commands' tasks run, and waits for it.
template<typename T>
T run_on_runtime(boost::asio::awaitable<T> work)
{
    auto future = boost::asio::co_spawn(runtime_executor(), std::move(work), boost::asio::use_future);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
}

// Makes the stored chat `session_id` the live chat of the application's session manager, on
// whatever agent the environment names (the built-in mock agent, or the agent tool on PATH);
// false when the connect failed.
inline bool connect_live_chat(AppHandle& app, std::string session_id)
{
    auto connected
        = run_on_runtime(connect_session(app.session_manager, std::nullopt, std::move(session_id), std::nullopt));
    EXPECT_TRUE(connected) << connected.error().message;
    return connected && connected->session_id;
}

// The record of the live chat as its runtime holds it; nothing when no chat is live.
inline std::optional<SessionMeta> live_chat_meta(AppHandle& app)
{
    auto live = app.session_manager->live();
    if (!*live)
        return std::nullopt;
    return (*live)->meta;
}

// The SDK test peer as the agent tool, for a test whose live chat needs a real agent process
// (a respawn only acts on one). When the test ends every process the manager started is
// stopped and its event pump has ended.
class PeerAgentTool {
public:
    PeerAgentTool(AppHandle& app, std::filesystem::path const& bin_dir)
        : m_path("PATH", install_sdk_peer_tool(bin_dir, "basic"))
        , m_app(app)
    {
    }
    ~PeerAgentTool()
    {
        if (!m_app.session_manager)
            return;
        run_on_runtime(recycle_all_agents(m_app.session_manager, "test_end"));
        EXPECT_TRUE(eventually([] { return running_event_pumps() == 0; }));
    }
    PeerAgentTool(PeerAgentTool const&) = delete;
    PeerAgentTool& operator=(PeerAgentTool const&) = delete;

private:
    ScopedEnv m_mode { "PELMOR_GUI_ACP", std::nullopt };
    ScopedEnv m_path;
    LiveEventDispatcher m_dispatcher;
    AppHandle& m_app;
};

} // namespace pelmor::test
