#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The agent tool's own session store, read and never written: `sessions` in the agent home,
// one folder per working folder (its name percent-encoded) and in it one folder per session
// holding summary.json, chat_history.jsonl, updates.jsonl and events.jsonl. Every call
// resolves the agent home from the `sessionDataMode` text afresh; nothing is cached.
namespace pelmor {

// One stored session of the agent tool, as the commands return it.
struct CliSessionEntry {
    std::string agent_session_id;
    std::string title;
    std::optional<std::string> cwd;
    std::string updated_at;
    std::string dir;
    std::uint32_t num_messages = 0;
    std::optional<std::string> app_session_id; // present exactly when an app chat links to it
    std::string source_home;
    std::optional<std::string> first_prompt;

    bool already_linked() const { return app_session_id.has_value(); }
};

// A hit of the session search: an entry plus the status the search reported and which
// search found it ("cli" or "local").
struct CliSessionSearchEntry {
    CliSessionEntry entry;
    std::optional<std::string> status;
    std::string source;
};

[[nodiscard]] nlohmann::ordered_json cli_session_entry_to_json(CliSessionEntry const& entry);
[[nodiscard]] nlohmann::ordered_json cli_session_search_entry_to_json(CliSessionSearchEntry const& hit);

// Folder names of working folders: every byte outside A-Z a-z 0-9 - . _ ~ as "%XX".
[[nodiscard]] std::string percent_encode_cwd(std::string_view text);
// The reverse; a "%" not followed by two hex digits stays; invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string percent_decode_cwd(std::string_view name);

// Trimmed, backslashes as "/", trailing "/" removed while more than one character remains,
// ASCII letters lower-cased: the form in which two spellings of a folder are compared.
[[nodiscard]] std::string path_to_slash_string(std::string_view path);
// Whether two working-folder texts name the same folder (the first must not be empty).
[[nodiscard]] bool same_cwd_path(std::string_view a, std::string_view b);

struct CliSessionSummary {
    std::string title;
    std::string updated_at;
    std::optional<std::string> cwd;
    std::uint32_t num_messages = 0;
};

// What summary.json says of a session, with the fallbacks for a missing or invalid file.
// `layout_cwd` is the decoded name of the working-folder folder (may be empty).
[[nodiscard]] CliSessionSummary parse_cli_session_summary(
    std::filesystem::path const& summary_path, std::string_view layout_cwd, std::string_view session_id);

// agent session id -> id of the app chat that carries it (the one furthest down the index).
using CliLinkMap = std::unordered_map<std::string, std::string>;
[[nodiscard]] CliLinkMap build_cli_link_map();

// Every stored session, newest updatedAt text first, at most 200. An agent home without a
// sessions folder gives an empty list; a store that cannot be read, the system's text.
[[nodiscard]] Result<std::vector<CliSessionEntry>> list_cli_sessions(std::string_view session_data_mode);

// The newest stored session of one working folder, or none (blank folder, no store).
[[nodiscard]] Result<std::optional<CliSessionEntry>> find_latest_cli_session_for_cwd(
    std::string_view folder, std::string_view session_data_mode);

// The session's folder: sessions/<encoded working folder>/<id> when that is a folder,
// otherwise the first working-folder folder holding a folder named by the id.
[[nodiscard]] std::optional<std::filesystem::path> find_cli_session_dir(std::string_view agent_session_id,
    std::optional<std::string> const& working_folder, std::string_view session_data_mode);

// A transcript "content" value as text: a string, the strings and "text" members of an
// array joined with "\n", an object's "text"; empty otherwise.
[[nodiscard]] std::string content_value_text(nlohmann::json const& value);
// The trimmed text between "<user_query>" and the next "</user_query>", when not blank.
[[nodiscard]] std::optional<std::string> strip_user_query_wrapper(std::string_view text);

} // namespace pelmor
