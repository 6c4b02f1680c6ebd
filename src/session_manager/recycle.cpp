// The lighter ways a configuration change reaches the live agent: the soft respawn under the
// generic reason and the in-place update of its MCP servers.
#include "agent/acp/requests.hpp"
#include "agent/acp/routing.hpp"
#include "core/executors.hpp"
#include "core/events.hpp"
#include "session_manager/control.hpp"
#include "foundation/logging/logging.hpp"

namespace pelmor {

namespace asio = boost::asio;

asio::awaitable<void> soft_respawn_for_settings(ManagerHandle manager)
{
    co_await soft_respawn_live_agent(std::move(manager), "settings");
}

namespace {

    void emit_mcp_hot_updated(std::string const& session_id)
    {
        emit("session://mcp_hot_updated", { { "sessionId", session_id } });
    }

    struct LiveMcpTarget {
        std::optional<std::string> agent_session_id;
        std::optional<std::string> project_path;
        bool busy = false;
    };

    // The live chat as the hot update sees it: nothing unless its process is alive.
    std::optional<LiveMcpTarget> live_mcp_target(SessionManager& m)
    {
        auto live = m.live();
        if (!*live || !handle_alive((*live)->client))
            return std::nullopt;
        return LiveMcpTarget { (*live)->meta.agent_session_id, (*live)->project_path, runtime_is_busy(**live) };
    }

    asio::awaitable<bool> try_hot_mcp_update(ManagerHandle manager, LiveMcpTarget target)
    {
        auto& m = *manager;
        std::optional<std::string> session_id;
        {
            auto live = m.live();
            if (*live)
                session_id = (*live)->session_id;
        }
        // (g++ 12 destroys temporaries of a co_await's full expression twice: every argument
        // and the awaitable itself are named first.)
        auto list_servers = [cwd = *target.project_path] { return acp::session_mcp_server_list(cwd); };
        auto listing = run_blocking(std::move(list_servers));
        auto servers = co_await std::move(listing);
        nlohmann::json list = nlohmann::json::array();
        if (servers)
            list = std::move(*servers);
        AgentHandle client;
        {
            auto live = m.live();
            if (*live)
                client = (*live)->client;
        }
        if (!client)
            co_return false;
        std::string const method = acp::vendor_method("/session/update_mcp_servers");
        nlohmann::json params = nlohmann::json::object();
        params[std::string("mcpServers")] = std::move(list);
        params[std::string("sessionId")] = *target.agent_session_id;
        auto request = acp::acp_request(client, method, std::move(params), 45);
        auto sent = co_await std::move(request);
        if (!sent) {
            logging::logger("pelmor_gui_lib::session_manager::control")
                ->warn("extensions: MCP hot update failed ({}); falling back to soft-respawn", sent.error().message);
            co_return false;
        }
        logging::logger("pelmor_gui_lib::session_manager::control")
            ->info("extensions: MCP prefs changed — hot-swapped mcpServers on live agent sid={}",
                *target.agent_session_id);
        emit_mcp_hot_updated(session_id.value_or(std::string()));
        co_return true;
    }

} // namespace

asio::awaitable<void> update_mcp_servers_live(ManagerHandle manager)
{
    auto& m = *manager;
    if (auto target = live_mcp_target(m); target && target->agent_session_id && !target->busy && target->project_path)
        if (co_await try_hot_mcp_update(manager, std::move(*target)))
            co_return;
    bool has_client = false;
    {
        auto live = m.live();
        has_client = *live && (*live)->client;
    }
    if (!has_client)
        co_return;
    logging::logger("pelmor_gui_lib::session_manager::control")
        ->info("extensions: MCP prefs changed — soft-respawn live agent");
    co_await soft_respawn_for_settings(manager);
}

} // namespace pelmor
