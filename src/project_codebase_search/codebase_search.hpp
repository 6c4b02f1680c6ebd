#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Finding a project's files by name and by content: ripgrep (`rg`, read as JSON) for content
// when it is on PATH, and a bounded breadth-first walk for names and whenever the tool is
// missing or fails. Queries are literal texts, compared with ASCII case folded.
namespace pelmor {

struct CodebaseSearchHit {
    std::string path;
    std::string name;
    std::string relative_path;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
    std::string snippet;
    bool content_match = false;
    std::optional<std::uint32_t> line;
};

[[nodiscard]] nlohmann::ordered_json to_json(CodebaseSearchHit const& hit);

struct CodebaseHits {
    std::vector<CodebaseSearchHit> hits;
    bool truncated = false;
};

enum class CodebaseSearchMode { all, name, content };

inline constexpr std::size_t walk_file_budget = 8000;
inline constexpr std::uint64_t walk_content_file_limit = 2'097'152;
inline constexpr std::size_t content_read_limit = 524'288;

// Breadth-first from `root` (canonical), links neither entered nor reported, build and
// dependency folders and dot-folders skipped, at most 8000 files examined and `limit` hits.
// Name search matches the file name or the relative path; content search reads the first
// 512 KiB of text files up to 2 MiB.
[[nodiscard]] CodebaseHits walk_codebase(std::filesystem::path const& root, std::string_view query,
    CodebaseSearchMode mode, std::size_t limit, bool content_search, bool name_search);

// How a ripgrep run is bounded and watched. The child is killed as soon as the hits reach the
// limit, the time limit passes or `stop` is requested; what was found until then is the
// result, marked truncated.
struct RipgrepControl {
    std::chrono::milliseconds time_limit { std::chrono::seconds(30) };
    std::stop_token stop {};
    // Called for each hit as it is parsed, on the searching thread.
    std::function<void(CodebaseSearchHit const&)> on_hit {};
};

// Reads the tool's `--json` output one line at a time into content hits under `root`
// (canonical): only "match" messages count, each file once, a path that leads outside the
// root (through "..", an absolute name or a link) is skipped. A path or line that is not
// UTF-8 arrives as base64 bytes and is decoded.
struct RipgrepJsonReader {
    std::filesystem::path const& root;
    std::string lower_query;
    std::size_t query_length;
    std::size_t limit;
    std::set<std::string> seen {};
    CodebaseHits result {};

    // False once the hits reach the limit (the result is then marked truncated): the rest of
    // the output is not needed. Calls `control.on_hit` for each hit.
    bool take(std::string_view line, RipgrepControl const& control);
};

// Content hits from `rg` in its output order, or nullopt when it is not on PATH, cannot be
// started or exits with code 2 or more (then the caller walks instead).
[[nodiscard]] std::optional<CodebaseHits> ripgrep_search(std::filesystem::path const& root, std::string_view query,
    std::size_t limit, RipgrepControl const& control = {});

// The one-line context of a match at byte `position` of `text`, `length` bytes long: up to 48
// characters before it ("…" when cut), the match, up to 64 after, white space collapsed, at
// most 160 characters.
[[nodiscard]] std::string build_match_snippet(std::string_view text, std::size_t position, std::size_t length);

// Content matches first, then by relative path (ASCII case folded); stable.
void sort_hits_by_match_and_path(std::vector<CodebaseSearchHit>& hits);
// Newest modification first; stable.
void sort_hits_newest_first(std::vector<CodebaseSearchHit>& hits);

struct CodebaseSearchRequest {
    std::string project_path;
    std::string query;
    std::optional<std::string> mode;
    std::optional<std::uint64_t> limit;
};

// The whole search as the command answers it (CodebaseSearchResult): request problems come
// back as a soft failure inside the record, never as an error.
[[nodiscard]] nlohmann::ordered_json run_codebase_search(
    CodebaseSearchRequest const& request, RipgrepControl const& control = {});

} // namespace pelmor
