// Feeds arbitrary path texts to the rules that turn what the page sends into paths inside a
// project: the relative-path normaliser and its join under the root, the link check after it,
// the pasted-path normaliser, wildcard and path-suffix resolution and the display-path
// resolver. The project is a real folder under the scratch folder, with links that lead out
// of it to a folder beside it. The first byte picks the reader. A joined or confined path
// never leaves the root; a file found by pattern or suffix is a regular file inside it.
#include "fs_browser/display_path.hpp"
#include "fs_browser/path_search.hpp"
#include "fs_browser/path_text.hpp"
#include "fs_browser/project_paths.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace pelmor;
using fuzz::check;
using fuzz::lies_within;
namespace fs = std::filesystem;

fs::path project_root;

bool real_path_within(fs::path const& path, fs::path const& root)
{
    std::error_code error;
    auto real = fs::weakly_canonical(path, error);
    return !error && lies_within(real, root);
}

void make_project()
{
    auto const& scratch = fs::canonical(fuzz::scratch_dir());
    project_root = scratch / "project";
    auto outside = scratch / "outside";
    fuzz::write_file(outside / "secret.txt", "outside the project");
    fuzz::write_file(outside / "nested" / "deep.txt", "outside too");
    for (auto [name, text] : { std::pair { "src/main.cpp", "int main() {}\n" }, { "src/app/view.tsx", "x" },
             { "src/app/view.test.tsx", "y" }, { "docs/readme.md", "# r" }, { "a/b/c/d/e/f/g.txt", "g" },
             { "node_modules/pkg/index.js", "i" }, { "Name With Space.txt", "s" }, { "dup/x.txt", "1" },
             { "dup2/x.txt", "2" } })
        fuzz::write_file(project_root / name, text);
    fs::create_directory_symlink(outside, project_root / "out_link");
    fs::create_symlink(outside / "secret.txt", project_root / "secret_link.txt");
    fs::create_symlink(project_root / "missing", project_root / "dangling");
    fs::create_symlink(project_root / "loop_b", project_root / "loop_a");
    fs::create_symlink(project_root / "loop_a", project_root / "loop_b");
    fs::create_directory_symlink(project_root / "src", project_root / "src_link");
    project_root = fs::canonical(project_root);
}

void fuzz_join(std::string_view text)
{
    auto relative = normalize_relative_path(text);
    check(relative.find('\\') == std::string::npos, "a normalised relative path has no backslash");
    check(!relative.ends_with('/'), "a normalised relative path has no trailing slash");
    auto joined = join_under_root(project_root, text);
    if (!joined) {
        check(!joined.error().message.empty(), "a refused relative path says why");
        return;
    }
    check(lies_within(*joined, project_root), "a joined path never leaves the root");
    auto confined = confine_to_root(project_root, *joined);
    if (!confined)
        return;
    check(lies_within(*confined, project_root), "a confined path never leaves the root");
    // A missing item is answered as joined; the commands refuse it as "not a file".
    std::error_code error;
    if (fs::exists(fs::symlink_status(*confined, error)))
        check(real_path_within(*confined, project_root), "a confined item's real path never lies outside the root");
}

void fuzz_input_path(std::string_view text)
{
    auto normal = normalize_input_path(text);
    // A root keeps its separator: "/" and a drive root such as "C:/".
    check(normal.size() <= 1 || !normal.ends_with('/') || normal.ends_with(":/"),
        "a normalised path has no trailing separator but a root's");
    (void)path_compare_key(text);
    (void)relative_slash_path(project_root, fs::path(normal));
    (void)file_name_text(fs::path(normal));
}

void fuzz_glob(std::string_view pattern)
{
    auto found = resolve_glob_path(project_root, pattern);
    if (!found)
        return;
    std::error_code error;
    check(fs::is_regular_file(fs::symlink_status(*found, error)), "a pattern resolves to a regular file, never a link");
    std::string text(pattern);
    std::replace(text.begin(), text.end(), '\\', '/');
    bool climbs = text.find("..") != std::string::npos;
    check(climbs || lies_within(*found, project_root), "a pattern without \"..\" stays inside the root");
}

void fuzz_suffix(std::string_view query)
{
    auto tails = path_query_segments(query);
    check(tails.size() <= 5, "at most five tails");
    for (auto const& tail : tails)
        check(!tail.empty() && std::count(tails.begin(), tails.end(), tail) == 1, "tails are distinct and not empty");
    auto found = find_file_by_path_suffix(project_root, query);
    if (!found)
        return;
    check(lies_within(*found, project_root), "a file found by suffix lies inside the root");
}

void fuzz_display(std::string_view text)
{
    auto found = resolve_display_path(project_root, text);
    if (!found) {
        check(!found.error().message.empty(), "a refused display path says why");
        return;
    }
    // The suffix walk tests links like files and answers its match as built, so a link that
    // leads nowhere may be the one match; it still names an item that is there.
    std::error_code error;
    check(fs::is_regular_file(*found, error) || fs::is_symlink(fs::symlink_status(*found, error)),
        "a display path resolves to a file or a link found by suffix");
}

// The textbook backtracking matcher, for short texts only.
bool reference_match(std::string_view pattern, std::string_view name)
{
    if (pattern.empty())
        return name.empty();
    if (pattern[0] == '*')
        return reference_match(pattern.substr(1), name) || (!name.empty() && reference_match(pattern, name.substr(1)));
    return !name.empty() && (pattern[0] == '?' || pattern[0] == name[0])
        && reference_match(pattern.substr(1), name.substr(1));
}

void fuzz_wildcard(std::string_view text)
{
    auto parts = fuzz::split_parts(text, 2);
    if (parts[0].size() > 16 || parts[1].size() > 24)
        return;
    check(wildcard_match(parts[0], parts[1]) == reference_match(parts[0], parts[1]),
        "wildcard matching agrees with the plain backtracking matcher");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::use_scratch_homes();
    make_project();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0:
        fuzz_join(text);
        break;
    case 1:
        fuzz_input_path(text);
        break;
    case 2:
        fuzz_glob(text);
        break;
    case 3:
        fuzz_suffix(text);
        break;
    case 4:
        fuzz_display(text);
        break;
    default:
        fuzz_wildcard(text);
        break;
    }
    return 0;
}
