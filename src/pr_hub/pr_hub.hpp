#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pull-request hub: the code host's command-line tool `gh` run inside a project's
// repository, and the readers of its JSON. Every call blocks its thread for its children.
namespace pelmor::pr_hub {

using ojson = nlohmann::ordered_json;

struct PrRepoFailure {
    std::string reason;
    bool gh_found = false;
    bool git_found = false;
};

// The normalised repository folder, or why the hub cannot work there.
[[nodiscard]] std::expected<std::string, PrRepoFailure> resolve_pr_repo(std::string_view project);

struct GhRunOutput {
    int status = -1;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// The limit of one gh run (tests shorten it).
[[nodiscard]] std::chrono::milliseconds gh_time_limit();
void set_gh_time_limit(std::chrono::milliseconds limit);

// Runs gh in `folder` with no prompt; `stdin_data` is fed to its input. Errors: "failed to
// spawn gh: …", "gh timed out after <n>s" (its process group ended).
[[nodiscard]] Result<GhRunOutput> run_gh(
    std::string const& folder, std::vector<std::string> arguments, std::optional<std::string> stdin_data = std::nullopt);

// The JSON document in gh's output, warning lines before it skipped. Errors: "empty JSON",
// "no JSON object/array", "invalid JSON: …".
[[nodiscard]] Result<nlohmann::json> parse_gh_json(std::string_view text);

// Trimmed and cut to 240 characters.
[[nodiscard]] std::string clip_reason(std::string_view text);

// One check into "pass", "fail", "pending", "skipping", "cancel" or "unknown".
[[nodiscard]] std::string check_bucket(std::optional<std::string_view> bucket, std::optional<std::string_view> state,
    std::optional<std::string_view> conclusion, std::optional<std::string_view> status);
[[nodiscard]] ojson summarize_check_buckets(std::vector<std::string> const& buckets);

// One pull request from gh's JSON; none without a usable number.
[[nodiscard]] std::optional<ojson> parse_pr_record(nlohmann::json const& value);

[[nodiscard]] ojson pr_list(std::string const& project, std::optional<std::uint32_t> limit, std::optional<std::string> const& state);
[[nodiscard]] ojson pr_view(std::string const& project, std::uint64_t number);

struct PrCreateRequest {
    std::string project;
    std::string title;
    std::optional<std::string> body;
    bool draft = false;
    std::optional<std::string> base;
    std::optional<std::string> head;
    std::optional<std::string> repo;
};

// Opens a pull request for the current branch; the body reaches gh on its standard input.
// Errors: the refusals of the repository, base, head, title and body rules, or a failed start.
[[nodiscard]] Result<ojson> pr_create(PrCreateRequest const& request);

[[nodiscard]] std::optional<std::string> repo_slug_from_remote_url(std::string_view url);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> validate_pr_base_branch(std::optional<std::string_view> base);
[[nodiscard]] std::string pr_head_for_branch(std::string_view branch, std::optional<std::string> const& origin_slug,
    std::optional<std::string> const& target);
[[nodiscard]] std::expected<std::string, std::string> normalize_pr_title(std::string_view title);
[[nodiscard]] std::expected<std::string, std::string> normalize_pr_body(std::optional<std::string_view> body);
// The first pull-request address on the public host in the text.
[[nodiscard]] std::optional<std::string> find_pr_url(std::string_view text);

} // namespace pelmor::pr_hub

namespace pelmor::pr_hub {

[[nodiscard]] ojson pr_checks(std::string const& project, std::uint64_t number);
[[nodiscard]] ojson pr_comments(std::string const& project, std::uint64_t number);

// One issue comment of gh's JSON; none when it has neither body nor author.
[[nodiscard]] std::optional<ojson> parse_issue_comment(nlohmann::json const& value);
// The body as one line of at most 200 characters.
[[nodiscard]] std::string comment_excerpt(std::string_view body);

} // namespace pelmor::pr_hub
