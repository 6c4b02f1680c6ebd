#pragma once

#include "agent/acp/agent_events.hpp"
#include "agent/acp/client.hpp"
#include "agent/acp/session_error.hpp"
#include "platform/process.hpp"
#include "foundation/settings/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::acp {

// Per-launch choices handed in by the caller.
struct AgentLaunchOptions {
    std::vector<std::string> plugin_dirs;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> permission_policy;
    std::optional<std::string> mode;
    std::optional<std::string> sandbox_profile;
    std::optional<std::string> json_schema;
    std::optional<std::string> extra_rules;
    std::optional<std::string> system_prompt_override;
    std::optional<std::filesystem::path> home;
    std::optional<std::uint32_t> max_turns;
    bool fork_session = false;
    bool side_channel = false;
    std::optional<bool> no_ask_user;
};

// Where the launch gets what subsystems that are not built yet own. Each has a plain default
// (no change, nothing found), so the launch works before they exist; they install their own
// at start-up with set_launch_services.
struct LaunchServices {
    // Whether the official auxiliary MCP server is injected (adds four disallowed tools).
    std::function<bool()> official_aux_mcp_applies;
    // Writes the agent-home configuration switches that other subsystems own (subagents,
    // memory, image-tool hook), after the launch has written its own (todo gate, worktree
    // snapshot, auto wake, two-pass compaction). Failures are ignored.
    std::function<void(std::string const& session_data_mode, AppSettings const&, std::uint32_t todo_limit)>
        sync_agent_home_config;
};

// The services in force (defaults until replaced).
[[nodiscard]] LaunchServices launch_services();
void set_launch_services(LaunchServices services);

enum class ChildMode { product, legacy };

// Everything the launch decided for a child: the mode, the command line, the environment
// changes and the log line. Pure, so the tables can be checked without starting anything.
struct AgentCommand {
    ChildMode mode = ChildMode::product;
    std::vector<std::string> args;
    std::vector<platform::EnvChange> env;
    std::filesystem::path agent_home;
    std::optional<std::string> sandbox_profile;
    std::string model;
    bool custom_route = false;
    std::string log_line;
};

struct CommandInputs {
    std::filesystem::path cli_path;
    std::string session_data_mode;
    AgentLaunchOptions options;
    AppSettings settings;
    std::optional<std::string> version_text;
    std::filesystem::path agent_home;
    std::string model;
    bool custom_route = false;
    bool official_aux = false;
    std::optional<std::string> app_home_env; // the application's own HOME
    std::string user_home;
    std::optional<std::string> child_path;
    std::vector<platform::EnvChange> proxy_env;
};

// Chooses the child mode by the executable and its version text.
[[nodiscard]] ChildMode choose_child_mode(
    std::filesystem::path const& cli_path, std::optional<std::string> const& version);

// The legacy tool below the minimum version: CLI_TOO_OLD; otherwise nothing.
[[nodiscard]] std::optional<SessionError> legacy_version_gate(std::optional<std::string> const& version);

[[nodiscard]] AgentCommand build_agent_command(CommandInputs const& inputs);

// The launch: reaches the configured agent server over TCP, or starts the agent tool. Blocks
// (file checks, the version probe, configuration writes, a connect); run it off the I/O
// thread. The connection's tasks run on `executor`.
[[nodiscard]] std::expected<std::pair<std::shared_ptr<AcpClient>, AgentEventReceiver>, SessionError>
spawn_agent_transport(boost::asio::any_io_executor executor, std::filesystem::path const& cli_path,
    std::filesystem::path const& working_dir, std::string const& session_data_mode, AgentLaunchOptions options);

// The TCP branch: connects (with a time-out) to "host:port" and builds the connection.
[[nodiscard]] std::expected<std::pair<std::shared_ptr<AcpClient>, AgentEventReceiver>, SessionError>
connect_agent_server(
    boost::asio::any_io_executor executor, std::string const& address, std::filesystem::path const& working_dir);

inline constexpr std::chrono::seconds agent_server_connect_timeout { 10 };

struct AcpServerAddress {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(AcpServerAddress const&) const = default;
};

[[nodiscard]] Result<AcpServerAddress> parse_acp_server_address(std::string_view text);
[[nodiscard]] std::string format_host_port(std::string_view host, std::uint16_t port);

// True when PELMOR_GUI_ACP is exactly "mock" in any letter case.
[[nodiscard]] bool mock_acp_enabled();

[[nodiscard]] std::string agent_permission_mode(std::string_view policy, std::optional<std::string> const& mode);
[[nodiscard]] std::vector<std::string> split_comma_list_unique(std::vector<std::string> const& texts);
[[nodiscard]] std::optional<std::string> changed_session_id(nlohmann::json const& reply, std::string_view current);

} // namespace pelmor::acp
