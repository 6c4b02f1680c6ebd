#pragma once

#include "foundation/settings/settings.hpp"
#include "mcp/mcp_tables.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace pelmor::mcp::test_home {

// An application home and a user home of their own, settings.json in the given mode, the agent
// tool named by `tool` (none by default), and clean MCP caches.
struct McpHome {
    pelmor::test::TempDir dir;
    pelmor::test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (dir / "app").string() };
    pelmor::test::ScopedEnv user_home { "HOME", (dir / "user").string() };
    pelmor::test::ScopedEnv profile { "USERPROFILE", std::nullopt };

    explicit McpHome(std::string mode = "independent", std::optional<std::string> tool = std::nullopt)
    {
        AppSettings settings;
        settings.session_data_mode = std::move(mode);
        settings.manual_cli_path = tool.value_or((dir / "no-tool").string());
        EXPECT_TRUE(save_app_settings(settings));
        invalidate_mcp_caches();
    }
    ~McpHome() { invalidate_mcp_caches(); }

    std::filesystem::path agent_home() const { return dir / "app" / "agent-home"; }
    std::filesystem::path home_config() const { return agent_home() / "config.toml"; }
    std::filesystem::path dovu() const { return dir / "user" / ".dovu"; }
    std::filesystem::path dovu_config() const { return dovu() / "config.toml"; }
};

} // namespace pelmor::mcp::test_home
