/*
 * Carries the workflows switch into the config.toml of an agent home the application manages
 * itself. The folder is created first, then the present text is read, one root key is edited in
 * memory and the whole text is written back. Every step returns early on failure, so the config
 * file is written only when all steps before it succeeded.
 */
#include "agent/config/workflows_config.hpp"

#include "agent/config/toml_lines.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/logging/logging.hpp"
#include "core/atomic_writer.hpp"

namespace pelmor {

Result<void> sync_workflows_config(std::string_view session_data_mode, bool enabled)
{
    if (is_shared_data_mode(session_data_mode))
        return {};
    auto home = agent_home_dir(session_data_mode);
    if (auto created = platform::create_folders(home); !created)
        return fail(Errc::io, "create agent-home: " + created.error().message);
    auto config_path = home / "config.toml";
    auto current = read_file_bytes(config_path);
    if (!current)
        return fail(Errc::io, "read config: " + current.error().message);
    // A read can succeed and still hold no text; the edit then starts from an empty one.
    auto text = toml_set_root_key_checked(current->value_or(""), "workflows_enabled", enabled ? "true" : "false");
    if (!text)
        return std::unexpected(std::move(text).error());
    if (auto written = write_file_locked(config_path, *text); !written)
        return fail(Errc::io, "write config: " + written.error().message);
    logging::logger("pelmor_gui_lib::commands::agent_workflows")
        ->info("agent_workflows: synced workflows_enabled={} → {}", enabled, config_path.string());
    return {};
}

} // namespace pelmor
