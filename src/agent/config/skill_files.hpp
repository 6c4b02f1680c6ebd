#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Skills: a folder named after the skill with a SKILL.md that opens with a front matter block,
// directly inside a skills root. Which folders are roots, how a requested name becomes a
// folder name, which paths may be read or written as skills (the guard), the template of a new
// skill, the in-app read and save, and the scan of a root's front matter.
namespace pelmor {

inline constexpr std::uint64_t skill_file_max_bytes = 2097152;
inline constexpr std::size_t skill_front_matter_window = 65536;

// Roots in order, no two the same: ~/.dovu/skills, ~/.pelmor/skills,
// <app home>/agent-home/skills, and with a project <project>/.dovu/skills, <project>/.pelmor/skills.
[[nodiscard]] std::vector<std::filesystem::path> skill_root_candidates(std::optional<std::string_view> project_path);
[[nodiscard]] std::vector<std::string> list_skill_roots(std::optional<std::string_view> project_path);

// Errors: "skill name is required", "skill name too short (min 2 characters after sanitize)",
// "skill name too long (max 64 characters)", "skill name is reserved".
[[nodiscard]] Result<std::string> sanitize_skill_name(std::string_view requested);

[[nodiscard]] bool skill_paths_equal(std::filesystem::path const& a, std::filesystem::path const& b);

// A SKILL.md path for a requested file or skill folder. Errors: "empty path", "invalid path",
// "path not allowed: traversal".
[[nodiscard]] Result<std::filesystem::path> resolve_skill_md_path(std::string_view requested);

// The guard: only the SKILL.md of a folder directly inside one of `roots` (not "bundled"),
// compared again after links are resolved, for a file that does not exist yet through its
// existing parents. Returns the path to use from then on.
[[nodiscard]] Result<std::filesystem::path> check_skill_path(
    std::filesystem::path const& path, std::vector<std::filesystem::path> const& roots);

[[nodiscard]] std::string normalize_skill_text(std::string_view text);
[[nodiscard]] std::string build_skill_template(std::string_view name, std::string_view description);

struct SkillCreateRequest {
    std::string name;
    std::string description;
    std::optional<std::string> project_path;
    std::optional<std::string> scope;
};

// { path, name, root, created, alreadyExisted }
[[nodiscard]] Result<nlohmann::ordered_json> create_skill_file(SkillCreateRequest const& request);

// { path, name, content, size, mtimeMs, truncated }
[[nodiscard]] Result<nlohmann::ordered_json> read_skill_file(
    std::string_view path, std::optional<std::string_view> project_path);

// { path, size, mtimeMs }; "CONFLICT: file changed on disk (mtime <m>, expected <e>)" when the
// file changed since it was read.
[[nodiscard]] Result<nlohmann::ordered_json> write_skill_file(std::string_view path, std::string_view content,
    std::optional<std::uint64_t> expected_mtime_ms, std::optional<std::string_view> project_path);

// What a SKILL.md's front matter says (within its first 64 KiB).
struct SkillFrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    bool user_invocable = true;
};
[[nodiscard]] SkillFrontMatter parse_skill_front_matter(std::string_view bytes);

struct SkillEntry {
    std::string name;
    std::string description;
    std::string source;
    std::optional<std::string> path;
    bool user_invocable = true;
};

// The skills of one root, one level deep, in listing order; each takes one from `budget`.
[[nodiscard]] std::vector<SkillEntry> read_skill_front_matter(
    std::filesystem::path const& root, std::string const& label, std::size_t& budget);

} // namespace pelmor
