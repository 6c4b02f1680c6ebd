#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace pelmor {

// The application home: PELMOR_GUI_HOME; else the roaming application-data folder joined
// with pelmor/gui/data (only when the local one resolves too); else $APPDATA/pelmor-gui;
// else the user's home joined with .pelmor-gui. Recomputed at every call; creates nothing.
[[nodiscard]] std::filesystem::path app_home_dir();

// Creates the application home (owner-only) and its standard folder tree. Returns the home,
// or the platform error of the first folder that could not be created.
[[nodiscard]] Result<std::filesystem::path> ensure_app_dirs();

// The agent tool's own home: PELMOR_HOME when set and not empty, else ~/.pelmor.
[[nodiscard]] std::filesystem::path cli_home_dir();

// The agent tool's credential file: auth.json in PELMOR_HOME when that file exists there,
// else auth.json in cli_home_dir().
[[nodiscard]] std::filesystem::path cli_auth_json_path();

// The user's home: USERPROFILE, else HOME (each when set, valid text and not empty), else ".".
[[nodiscard]] std::filesystem::path user_home_dir();

// The agent home for a `sessionDataMode`: for "shared", ~/.pelmor when it is a folder, else
// ~/.dovu when that is, else ~/.pelmor; otherwise the application home's agent-home folder
// (after making sure the application folders exist).
[[nodiscard]] std::filesystem::path agent_home_dir(std::string_view session_data_mode);

// True when a `sessionDataMode` text means "shared", ignoring surrounding white space and
// the case of ASCII letters.
[[nodiscard]] bool is_shared_data_mode(std::string_view mode);

// The built-in general workspace: the application home joined with workspaces/general.
[[nodiscard]] std::filesystem::path general_workspace_dir();

} // namespace pelmor
