// Feeds arbitrary bytes to the readers of git's machine output, as a damaged git, a hostile
// repository (names with quotes, escapes, line feeds, invalid UTF-8) or a cut pipe could give
// them: porcelain status records, numstat records, multi-file diffs, worktree listings,
// name-status lines and quoted paths. The first byte picks the reader. Every reader must end, name no empty path,
// keep its records well formed and produce text that can be sent to the page as JSON.
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "git/compare.hpp"
#include "git/git_text.hpp"

#include <string>
#include <string_view>

namespace {

using namespace pelmor;
using namespace pelmor::git;
using fuzz::check;

void fuzz_status(std::string_view input, bool unquote)
{
    for (auto const& record : parse_status_z(input, unquote)) {
        check(!record.path.empty(), "a status record names a path");
        check(is_valid_utf8(record.path), "a status path is valid text");
        check(record.path.find('\0') == std::string::npos, "a status path holds no NUL");
        auto entry = status_entry_json("/project", record);
        check(entry["status"].get<std::string>().size() == 2, "the status is two letters");
        (void)entry.dump();
        if (unquote)
            check(!record.original_path, "the bundle's reader keeps no rename source");
    }
}

void fuzz_numstat(std::string_view input)
{
    for (auto const& record : parse_numstat_z(input)) {
        check(!record.path.empty() && is_valid_utf8(record.path), "a numstat path is valid text");
        check(!record.binary || (record.added == 0 && record.removed == 0), "a binary file counts no lines");
    }
}

void fuzz_diff(std::string_view input)
{
    for (auto const& [path, text] : split_diff_by_file(input)) {
        check(!path.empty() && is_valid_utf8(path), "a diff names a path in valid text");
        check(text.starts_with("diff --git ") && text.ends_with("\n"), "a file's diff starts at its header");
        check(text.find('\r') == std::string::npos, "line ends are line feeds");
    }
    auto [added, removed] = count_diff_lines(input);
    std::size_t lines = 1;
    for (char c : input)
        lines += c == '\n';
    check(added + removed <= lines, "no more counted lines than lines");
}

void fuzz_worktrees(std::string_view input)
{
    auto entries = parse_worktree_porcelain(input);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const& entry = entries[i];
        check(!entry.path.empty(), "a worktree has a path");
        check(entry.is_main == (i == 0), "only the first worktree is the main one");
        check(!entry.detached || !entry.branch, "a detached worktree has no branch");
        check(entry.path == "/" || !entry.path.ends_with('/'), "a worktree path has no trailing separator");
    }
    for (auto const& path : prunable_worktree_paths(entries))
        check(!path.empty(), "a prunable worktree has a path");
    (void)count_pruned_lines(input);
}

void fuzz_unquote(std::string_view input)
{
    auto path = unquote_git_path(input);
    check(is_valid_utf8(path), "an unquoted path is valid text");
    auto slug = validate_github_repo_slug(input);
    if (slug && *slug)
        check((*slug)->find('/') != std::string::npos && !(*slug)->starts_with('-'), "a slug is owner/name");
    auto name = validate_worktree_name(input);
    if (name)
        check(!name->empty() && name->size() <= 64 && !name->starts_with('-'), "a worktree name is short and plain");
}

void fuzz_name_status(std::string_view input)
{
    for (auto const& entry : parse_name_status(input)) {
        check(!entry.status.empty() && !entry.path.empty(), "a changed file has a status and a path");
        check(entry.path.find('\n') == std::string::npos || input.find('"') != std::string_view::npos,
            "a line feed in a path comes only from a quoted name");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 7) {
    case 0: fuzz_status(text, false); break;
    case 1: fuzz_status(text, true); break;
    case 2: fuzz_numstat(text); break;
    case 3: fuzz_diff(text); break;
    case 4: fuzz_worktrees(text); break;
    case 5: fuzz_unquote(text); break;
    default: fuzz_name_status(text); break;
    }
    return 0;
}
