#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the agent tool is and which version it reports: candidate places ranked by a score,
// each existing one run with --version under a short deadline, and the sidecar executable
// beside the chosen one checked for the same version. Only remembered_cli_path remembers
// anything between calls.
namespace pelmor {

inline constexpr std::string_view min_cli_version = "0.2.112";
inline constexpr std::string_view recommended_cli_version = "11.0.0";

struct VersionParts {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
};

// The first version-looking word of `text` ("v" letters in front removed), or nothing.
[[nodiscard]] std::optional<std::string> extract_version_token(std::string_view text);
[[nodiscard]] std::optional<VersionParts> parse_version_parts(std::string_view text);
// The order of two version texts by their parts; nothing when either is no version.
[[nodiscard]] std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);
// Yes, no, or unknown (nullopt) when `text` holds no readable version.
[[nodiscard]] std::optional<bool> cli_version_meets_minimum(std::string_view text);

// The first line the executable prints for --version (standard error's first line when it
// fails and that line names the tool or a version); nothing after 3 s or without a line.
[[nodiscard]] std::optional<std::string> probe_cli_version(std::filesystem::path const& executable);

// A file that exists, is not a folder, may be started, and has no extension or one of
// exe, cmd, bat, com.
[[nodiscard]] bool is_runnable_file(std::filesystem::path const& path);

struct CliProbeResult {
    bool found = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::string source = "not_found";
    std::vector<std::string> candidates_tried;
    bool cli_auth_present = false;
    std::optional<bool> version_supported;
    std::optional<bool> meets_recommended;
    std::optional<std::string> agent_path;
    std::optional<std::string> agent_version;
    bool agent_binary_skew = false;
};

[[nodiscard]] nlohmann::ordered_json cli_probe_result_to_json(CliProbeResult const& result);

// The ordered candidate places for an accepted manual path (none: the fixed places only).
[[nodiscard]] std::vector<std::filesystem::path> collect_cli_candidates(std::optional<std::string> const& manual);
[[nodiscard]] std::int32_t score_cli_candidate(
    std::filesystem::path const& path, std::optional<std::string> const& version);
// "~" and "%USERPROFILE%"-style variables expanded.
[[nodiscard]] std::filesystem::path expand_env_path_vars(std::string_view text);
[[nodiscard]] bool is_in_dovu_home_path(std::filesystem::path const& path);
// The agent tool's own executable names (pelmor, zadiviv, with exe/cmd/bat), any letter case.
[[nodiscard]] bool is_cli_executable_name(std::filesystem::path const& path);

// Where the agent tool is: every candidate tried, the best one with a version chosen (else the
// best without), the record completed with the sidecar. Everything that runs the agent tool asks
// this first, each time. Blocks up to about 3 s per existing candidate; never fails.
[[nodiscard]] CliProbeResult locate_cli_binary(std::optional<std::string> const& manual_path);

// Where the agent tool is, for runs that only need its path: located as above the first time,
// then remembered for as long as every place locating looks at (the manual path, the fixed
// places, PATH) holds the same files (kind, size, modification time, link target); any change
// locates again. Blocks as locate_cli_binary does when it locates; else starts nothing.
[[nodiscard]] std::optional<std::filesystem::path> remembered_cli_path(std::optional<std::string> const& manual_path);

// Whether locating can find anything: some candidate place holds a runnable file. Starts no
// tool, so a caller can skip the trip to the blocking pool when nothing is installed.
[[nodiscard]] bool cli_candidate_present(std::optional<std::string> const& manual_path);

// The path of a located tool, when one was found.
[[nodiscard]] std::optional<std::filesystem::path> located_cli_path(CliProbeResult const& located);

// The four facts a report about the agent tool carries: found, path, source, version (keys in
// that, their sorted, order; path and version null when absent).
[[nodiscard]] nlohmann::json cli_probe_summary(CliProbeResult const& located);

// Thread body for a caller that will not wait long: locates the tool and sends one summary.
// A receiver that has already given up loses it silently.
void send_cli_probe_summary(std::optional<std::string> manual_path, std::promise<nlohmann::json> sender);

} // namespace pelmor
