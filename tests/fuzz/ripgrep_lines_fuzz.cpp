// Feeds arbitrary output lines to the reader of ripgrep's `--json` messages, as a tool that is
// not the one we expect (or a damaged one) could write them: paths as text or base64 bytes,
// relative or absolute, through links and "..", and the lines they matched. The project is a
// real folder under the scratch folder with a link to a folder beside it. The first byte sets
// the hit limit and whether the input is output lines or a snippet to cut. Every hit names a
// file inside the project once, with a short snippet of valid text.
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "project_codebase_search/codebase_search.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace pelmor;
using fuzz::check;
using fuzz::lies_within;
namespace fs = std::filesystem;

fs::path project_root;

void make_project()
{
    auto scratch = fs::canonical(fuzz::scratch_dir());
    project_root = scratch / "project";
    fuzz::write_file(scratch / "beside" / "secret.txt", "needle outside");
    for (auto name : { "src/main.rs", "src/lib.rs", "odd:12:name.txt", "docs/guide.md", "a b/c d.txt" })
        fuzz::write_file(project_root / name, "fn needle() {}\n");
    fuzz::write_file(project_root / std::string("bytes\xff\xfe.txt"), "needle\n");
    fs::create_directory_symlink(scratch / "beside", project_root / "beside");
    fs::create_symlink(scratch / "beside" / "secret.txt", project_root / "secret.txt");
    fs::create_directory(project_root / "empty_dir");
    project_root = fs::canonical(project_root);
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void fuzz_lines(std::string_view input, std::size_t limit)
{
    std::string text(input);
    replace_all(text, "@ROOT@", project_root.string());
    RipgrepJsonReader reader { .root = project_root, .lower_query = "needle", .query_length = 6, .limit = limit };
    std::size_t reported = 0;
    RipgrepControl control;
    control.on_hit = [&](CodebaseSearchHit const&) { ++reported; };
    std::string_view rest = text;
    bool more = true;
    while (more && !rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        more = reader.take(line, control);
    }
    auto const& hits = reader.result.hits;
    check(reported == hits.size(), "every hit is reported as it is read");
    check(hits.size() <= limit, "never more hits than the limit");
    check(more == (hits.size() < limit), "the reader stops exactly at the limit");
    std::set<std::string> paths;
    for (auto const& hit : hits) {
        check(paths.insert(hit.path).second, "each file is a hit once");
        fs::path path(hit.path);
        check(lies_within(path, project_root), "a hit lies inside the project");
        // A name that is not UTF-8 is shown with replacement characters, so its text names
        // no file; every other hit names its file.
        std::error_code error;
        auto real = fs::canonical(path, error);
        check(!error || hit.path.find("\xef\xbf\xbd") != std::string::npos, "a hit names an existing file");
        if (!error) {
            check(lies_within(real, project_root), "a hit's real file lies inside the project");
            check(!fs::is_directory(real, error), "a folder is never a hit");
        }
        check(!hit.relative_path.starts_with('/') && hit.relative_path.find("..") == std::string::npos,
            "a hit's relative path stays below the project");
        check(is_valid_utf8(hit.snippet) && char_count(hit.snippet) <= 160, "a snippet is short valid text");
        check(hit.content_match && (!hit.line || *hit.line > 0), "a content hit has a line number from 1 or none");
    }
}

void fuzz_snippet(std::string_view input)
{
    if (input.size() < 2)
        return;
    auto position = static_cast<unsigned char>(input[0]) * 4U;
    auto length = static_cast<unsigned char>(input[1]);
    auto text = input.substr(2);
    auto snippet = build_match_snippet(text, std::min<std::size_t>(position, text.size()), length);
    check(char_count(snippet) <= 160, "a snippet is at most 160 characters");
    if (is_valid_utf8(text))
        check(is_valid_utf8(snippet), "a snippet of valid text is valid text");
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
    if (data[0] & 0x80)
        fuzz_snippet(text);
    else
        fuzz_lines(text, 1 + data[0] % 8);
    return 0;
}
