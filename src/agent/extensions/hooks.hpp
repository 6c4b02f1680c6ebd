#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The agent tool's hook scripts: the user's and a project's hooks folders, their listing, and
// test runs of one script with a sample event on its standard input.
namespace pelmor {

[[nodiscard]] std::filesystem::path user_hooks_dir();

// Nothing when the project path is blank.
[[nodiscard]] std::optional<std::filesystem::path> project_hooks_dir(std::string_view project_path);

// The folder of a scope word ("user" when blank, "project"), created when `create`. Errors:
// "project path required for project hooks", "unknown hooks scope: <scope>", "create hooks dir:
// <e>".
[[nodiscard]] Result<std::filesystem::path> resolve_hooks_dir(
    std::string_view scope, std::optional<std::string> const& project_path, bool create);

struct HookFileEntry {
    std::string name;
    std::string path;
    std::string scope;
    std::string kind; // "dir" or "file"
    std::string ext;
    std::uint64_t size { 0 };
    std::uint64_t mtime_ms { 0 };
};

// The folder's entries (dot names left out, links not followed), in listing order.
[[nodiscard]] std::vector<HookFileEntry> list_hook_files(std::filesystem::path const& folder, std::string const& scope);

// The reply of hooks_list.
[[nodiscard]] nlohmann::ordered_json hooks_list_result(std::optional<std::string> const& project_path);

struct HookRoot {
    std::filesystem::path dir;
    std::string scope;
};

[[nodiscard]] std::vector<HookRoot> hook_roots(std::optional<std::string> const& project_path);

inline constexpr std::size_t hook_stdin_limit = 32768;
inline constexpr std::size_t hook_output_cap = 1u << 20; // bytes kept of each stream

struct HookTestResult {
    bool ok { false };
    bool refused { false };
    bool timed_out { false };
    std::optional<std::int32_t> exit_code;
    std::string stdout_text;
    std::string stderr_text;
    std::uint64_t duration_ms { 0 };
    std::string path;
    std::string scope;
    std::uint64_t timeout_secs { 5 };
    std::optional<std::string> reason;
    std::optional<std::string> message;
};

[[nodiscard]] std::uint64_t effective_hook_timeout(std::optional<std::uint64_t> requested);

// Runs one script under a hooks folder: the script itself when it is executable, else its
// interpreter by extension, never a shell line; the stdin text through the pipe only; the
// child's whole group ended at the limit. Refusals and failures come back in the result.
[[nodiscard]] HookTestResult run_hook_test(std::string_view path, std::vector<HookRoot> const& roots,
    std::optional<std::string> const& stdin_json, std::optional<std::uint64_t> timeout_secs);

// Line-wise masking and the cut to 16384 characters.
[[nodiscard]] std::string redact_and_clip_hook_output(std::string_view text);

[[nodiscard]] nlohmann::ordered_json to_json(HookTestResult const& result);

} // namespace pelmor
