// Feeds arbitrary agent-tool output to the readers of its worktree listing (JSON and text
// table), worktree database output (statistics, rebuild counts, database path, the missing
// sub-command test) and leader listing and information, as a tool of another version (or a
// damaged one) could print it. The first byte picks the reader; the rest is the output, read
// as the runner hands it over (invalid UTF-8 replaced).
#include "agent/data/cli_worktrees.hpp"
#include "agent/data/leader.hpp"
#include "core/json_nesting.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"

#include <string>

namespace {

using namespace pelmor;
using fuzz::check;

void check_item(CliWorktreeItem const& item)
{
    check(!item.id.empty() || !item.path.empty(), "an item has an id or a path");
    check(!item.name.empty() && is_valid_utf8(item.name), "an item has a name of valid text");
    check(!item.head || char_count(*item.head) <= 12, "a head is at most 12 characters");
    check(item.path.find('\\') == std::string::npos, "a path has forward slashes only");
}

void fuzz_worktrees(std::string const& text, bool json)
{
    auto home = fuzz::scratch_dir();
    std::vector<CliWorktreeItem> items;
    if (json) {
        auto start = text.find_first_of("{[");
        if (start == std::string::npos)
            return;
        auto parsed = worktree_items_from_json(std::string_view(text).substr(start), home);
        if (!parsed)
            return;
        items = std::move(*parsed);
    } else {
        items = worktree_items_from_text(text, home);
    }
    check(items.size() <= cli_worktree_item_limit, "never more than 200 items");
    for (auto const& item : items)
        check_item(item);
    auto out = cli_worktree_list_to_json(CliWorktreeListResult { items, std::nullopt, "json", true, true });
    check(is_valid_utf8(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)), "the answer is valid JSON text");
}

void fuzz_db(std::string const& text)
{
    (void)is_worktree_db_unsupported(text, text);
    if (auto read = read_worktree_db_stats(text)) {
        check(read->first.has_field(), "statistics read have a field");
        check(read->second == "json" || read->second == "text", "statistics name their source");
        auto summary = format_worktree_db_summary(read->first);
        check(summary && is_valid_utf8(*summary), "statistics with a field have a summary");
    }
    (void)read_worktree_db_rebuild_counts(text);
    if (auto path = find_worktree_db_path(text, fuzz::scratch_dir()))
        check(!path->empty() && is_valid_utf8(*path), "a found path is valid text");
}

void fuzz_leader(std::string const& text)
{
    (void)leader_output_unsupported(text, text);
    if (auto list = parse_leader_list_json(text))
        for (auto const& entry : *list)
            (void)leader_entry_to_json(entry).dump();
    if (auto info = parse_leader_info_json(text))
        (void)leader_info_to_json(*info).dump();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::use_scratch_homes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto text = utf8_lossy(fuzz::as_text(data + 1, size - 1));
    switch (data[0] % 4) {
    case 0:
        fuzz_worktrees(text, true);
        break;
    case 1:
        fuzz_worktrees(text, false);
        break;
    case 2:
        fuzz_db(text);
        break;
    default:
        fuzz_leader(text);
        break;
    }
    return 0;
}
