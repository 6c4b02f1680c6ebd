#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The user's settings, kept as settings.json in the application home. Fields are in the
// declared order of the file's keys (camelCase of the names below). Default construction is
// the default record; texts are free texts, read and stored without checks.
struct AppSettings {
    std::string theme = "system";
    std::string locale = "system";
    std::string session_data_mode = "independent";
    std::optional<std::string> manual_cli_path;
    std::string permission_policy = "ask";
    std::optional<std::string> model_id;
    std::optional<std::string> effort = "high";
    std::string mode = "agent";
    bool onboarding_done = false;
    bool setup_skipped = false;
    bool setup_wizard_completed = false;
    bool auth_setup_deferred = false;
    std::string default_open_target = "finder";
    std::string composer_prefs_scope = "global";
    std::optional<std::string> acp_server_addr;
    std::uint32_t max_concurrent_agents = 8;
    std::uint32_t agent_idle_minutes = 30;
    bool pool_size_migrated = true;
    std::uint32_t stream_stall_seconds = 600;
    bool stream_stall_default_migrated = true;
    bool store_api_keys_in_keychain = false;
    std::string sandbox_profile = "workspace";
    bool experimental_memory = false;
    std::string compaction_mode = "summary";
    std::string compaction_detail = "verbose";
    bool two_pass_compaction_enabled = false;
    std::optional<std::uint32_t> max_agent_turns;
    std::string background_wait_policy = "wait";
    std::uint32_t background_wait_timeout_sec = 600;
    bool include_partial_messages = false;
    bool disable_web_search = false;
    bool official_aux_inject = true;
    bool official_aux_with_user_mcp = false;
    bool no_ask_user = false;
    std::vector<std::string> disallowed_tools;
    std::vector<std::string> allowed_tools;
    bool todo_gate_enabled = false;
    std::uint32_t todo_gate_max_fires_per_prompt = 3;
    bool reopen_last_session = false;
    std::optional<std::string> last_session_id;
    std::optional<std::string> last_project_id;
    std::vector<std::string> sidebar_collapsed_project_ids;
    bool sidebar_other_sessions_open = true;
    bool startup_new_chat_default_migrated = true;
    bool effort_default_migrated = true;
    bool workflows_default_migrated = true;
    bool plan_enabled = true;
    bool subagents_enabled = true;
    bool subagent_worktree_snapshot_enabled = false;
    bool auto_wake_enabled = false;
    bool workflows_enabled = true;
    std::string preferred_agent;
    std::string agent_profile_path;
    std::string agents_json;
    bool use_leader = false;
    std::string voice_id = "eve";
    bool close_to_tray = true;
    bool keep_tray_for_schedules = true;
    bool schedules_launch_agent = false;
    bool launch_at_login = false;
    bool notify_on_turn_done = true;
    bool notify_on_permission = true;
    bool voice_dictation_auto_send = false;
    bool voice_keep_agents_on_end = true;
    std::string proxy_mode = "system";
    std::optional<std::string> proxy_url;
    std::optional<std::string> proxy_no_proxy;
    bool allow_unverified_cli_install = false;
    std::optional<bool> last_cli_checksum_verified;
    std::uint32_t audit_ledger_retention_days = 0;

    bool operator==(AppSettings const&) const = default;
};

inline constexpr std::size_t app_settings_key_count = 70;

// Values of keys that an object lacks, for the text keys whose missing value is not empty.
[[nodiscard]] std::string default_open_target();
[[nodiscard]] std::string default_composer_prefs_scope();
[[nodiscard]] std::string default_sandbox_profile();
[[nodiscard]] std::string default_compaction_mode();
[[nodiscard]] std::string default_compaction_detail();
[[nodiscard]] std::string default_background_wait_policy();
[[nodiscard]] std::string default_voice_id();
[[nodiscard]] std::string default_proxy_mode();

// The position (0 to 71) of the field a key names, compared byte for byte; nullopt otherwise.
[[nodiscard]] std::optional<std::size_t> app_settings_key_index(std::string_view key);

// The key of the field at `index` (0 to 71), in declared order.
[[nodiscard]] std::string_view app_settings_key(std::size_t index);

// Reads settings.json text: one JSON object (keyed) or array (positional), with only JSON
// white space around it; no byte-order mark. Fails with the reader's error text
// ("missing field `theme`", "duplicate field `mode`", a type or syntax error …).
[[nodiscard]] Result<AppSettings> parse_app_settings(std::string_view text);

// The exact text of settings.json: keys in declared order, two-space indent, no final line
// break; unset optional keys and empty lists left out except manualCliPath, modelId and
// effort, which are written as null.
[[nodiscard]] std::string app_settings_file_text(AppSettings const& settings);

// settings.json in the application home.
[[nodiscard]] std::filesystem::path settings_file_path();

// Writes `settings` to `path` through the locked atomic writer, owner-only. A file already
// there that does not read as settings is first copied aside as
// `<name>.corrupt-<YYYYmmdd-HHMMSS>` (UTC), so a damaged file is never lost to a save.
// Fails with the writer's text (LOCK_BUSY … included).
[[nodiscard]] Result<void> write_settings_json(std::filesystem::path const& path, AppSettings const& settings);

// The settings of the moment: settings.json read afresh (missing, unreadable or damaged:
// the default record) with the one-time migrations applied and saved. Never fails; blocks on
// file input and output (and up to about 3 s per migration save while another writer holds
// the file).
[[nodiscard]] AppSettings load_app_settings();

// Replaces settings.json with `settings`, after making sure the application folders exist.
[[nodiscard]] Result<void> save_app_settings(AppSettings const& settings);

// Loads the settings, lets `change` edit them and saves them, holding the process's settings
// lock throughout, so concurrent changes to different keys are all kept. Returns the saved
// record. `change` must not itself save settings.
[[nodiscard]] Result<AppSettings> update_app_settings(std::function<void(AppSettings&)> const& change);

} // namespace pelmor
