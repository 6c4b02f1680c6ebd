/*
 * Runs the agent tool's worktree commands and turns their output into lists and JSON answers. A
 * listing is first asked for as JSON; when that brings no readable JSON, the command may be run
 * again without the flag and its text table parsed instead. The database commands share
 * run_worktree_db, which settles the early failures, and then each reads its own output leniently.
 * Paths taken from the output pass through normalize_cli_path, so they carry forward slashes and
 * an expanded home folder. In the final answers a failure is a reason text beside the availability
 * flags, not an error.
 */
#include "agent/data/cli_worktrees.hpp"

#include "core/detail/rapidjson_config.hpp"

#include "core/json_nesting.hpp"
#include "core/json_text.hpp"
#include "core/utf8.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <rapidjson/error/en.h>

namespace pelmor {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The runner owns its copy of the tool path, so it may outlive the caller's. A missing tool shows
// up as a not_found error when the runner is called, not when it is made.
CliRunner cli_runner_for(std::optional<fs::path> tool)
{
    return [tool = std::move(tool)](std::vector<std::string> const& args, std::chrono::seconds limit)
               -> Result<CliRunOutput> {
        if (!tool)
            return fail(Errc::not_found, std::string(cli_not_found_text));
        return run_cli_tool(*tool, args, limit);
    };
}

// The lines are views into `text`, which must outlive them. Empty lines in the middle are kept,
// but a final line break adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> cli_output_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

static bool wt_contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

static bool wt_is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool wt_is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// "/" or "~" alone, "~/…", "~\…", "/…", or a drive letter with ":" and a separator.
static bool wt_looks_like_cli_path(std::string_view text)
{
    if (text == "/" || text == "~")
        return true;
    if (text.starts_with("~/") || text.starts_with("~\\") || text.starts_with("/"))
        return true;
    return text.size() >= 3 && wt_is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

// Stops at one character so that the root "/" does not become empty.
static void wt_strip_trailing_slashes(std::string& text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
}

// Blank text gives an empty result, which callers take as "no path". With the home folder /home/u,
// "~/wt\a/" becomes "/home/u/wt\a/", then "/home/u/wt/a/" and at last "/home/u/wt/a". Only "~"
// alone or followed by a separator is expanded; "~bob/x" stays as it is.
std::string normalize_cli_path(std::string_view text, fs::path const& home)
{
    auto trimmed = trim_unicode_space(text);
    std::string out;
    if (trimmed == "~") {
        out = home.string();
    } else if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
        out = (home / fs::path(std::string(trimmed.substr(2)))).string();
    } else {
        out = std::string(trimmed);
    }
    out = std::string(trim_unicode_space(utf8_lossy(out)));
    for (auto& c : out)
        if (c == '\\')
            c = '/';
    // Runs after the backslashes are turned, so trailing backslashes are dropped as well.
    wt_strip_trailing_slashes(out);
    return out;
}

// Takes the last part of the path, then the id, then the word "worktree", so the name is not
// empty. "/srv/wt/" gives "wt", while "/" has no last part and falls back to the id.
std::string worktree_display_name(std::string_view id, std::string_view path)
{
    std::string clean(trim_unicode_space(path));
    for (auto& c : clean)
        if (c == '\\')
            c = '/';
    wt_strip_trailing_slashes(clean);
    auto slash = clean.rfind('/');
    auto last = trim_unicode_space(slash == std::string::npos ? std::string_view(clean) : std::string_view(clean).substr(slash + 1));
    if (!last.empty() && last != "." && last != "..")
        return std::string(last);
    auto trimmed_id = trim_unicode_space(id);
    if (trimmed_id.empty())
        return "worktree";
    // An id of up to 48 bytes is shown whole; a longer one is cut to its first 40 characters plus
    // an ellipsis, so 50 ASCII letters become 41 characters.
    if (trimmed_id.size() <= 48)
        return std::string(trimmed_id);
    return std::string(first_chars(trimmed_id, 40)) + "\u2026";
}

namespace {

    using WtValue = rapidjson::Value;

    // The first of `keys` that holds a text which is not blank, trimmed.
    std::optional<std::string> wt_first_text_field(WtValue const& entry, std::initializer_list<char const*> keys)
    {
        // FindMember may only be called on an object. Array elements of another type yield no
        // fields and are dropped later for having neither id nor path.
        if (!entry.IsObject())
            return std::nullopt;
        for (auto key : keys) {
            auto it = entry.FindMember(key);
            // A value of the wrong type or a blank one does not end the search: with a blank "id"
            // and "worktree_id" set to "w1", the answer is "w1".
            if (it == entry.MemberEnd() || !it->value.IsString())
                continue;
            auto text = trim_unicode_space(std::string_view(it->value.GetString(), it->value.GetStringLength()));
            if (!text.empty())
                return std::string(text);
        }
        return std::nullopt;
    }

    // The error code overload keeps an unreadable path from throwing; it counts as no folder.
    bool wt_is_folder(std::string const& path)
    {
        std::error_code ec;
        return !path.empty() && fs::is_directory(fs::path(path), ec);
    }

    std::optional<std::string> wt_cleaned(std::optional<std::string> text, fs::path const& home)
    {
        if (!text)
            return std::nullopt;
        auto out = normalize_cli_path(*text, home);
        if (out.empty())
            return std::nullopt;
        return out;
    }

    // Accepts three shapes: an array of entries, an object holding such an array under a known
    // key, and an object that is itself one entry. Any other value gives an empty list.
    std::vector<CliWorktreeItem> wt_items_of(WtValue const& value, fs::path const& home)
    {
        WtValue const* list = &value;
        bool single = false;
        if (value.IsObject()) {
            single = true;
            for (auto key : { "worktrees", "items", "entries" }) {
                if (auto it = value.FindMember(key); it != value.MemberEnd()) {
                    if (it->value.IsArray()) {
                        list = &it->value;
                        single = false;
                    }
                    // The first key present settles the shape, even when its value is not an
                    // array: the object is then read as a single entry and the later keys are not
                    // tried.
                    break;
                }
            }
        } else if (!value.IsArray()) {
            return {};
        }
        std::vector<CliWorktreeItem> items;
        auto const count = single ? 1u : list->Size();
        items.reserve(std::min<std::size_t>(count, cli_worktree_item_limit));
        for (rapidjson::SizeType i = 0; i < count; ++i) {
            // Tested against the items kept, not the entries seen, so entries skipped below do not
            // use up the limit.
            if (items.size() >= cli_worktree_item_limit)
                break;
            auto const& entry = single ? *list : (*list)[i];
            CliWorktreeItem item;
            auto id = wt_first_text_field(entry, { "id", "worktree_id", "worktreeId" }).value_or("");
            auto path = wt_first_text_field(entry, { "path", "worktree_path", "worktreePath", "dir" });
            item.path = path ? normalize_cli_path(*path, home) : std::string();
            // An entry needs an id or a path. This also turns a lone {} into an empty list instead
            // of one blank item.
            if (id.empty() && item.path.empty())
                continue;
            // The path stands in for a missing id, so the item id is not empty.
            item.id = id.empty() ? item.path : id;
            item.branch
                = wt_first_text_field(entry, { "git_ref", "gitRef", "branch", "ref", "worktree_ref", "worktreeRef" });
            item.status = wt_first_text_field(entry, { "status", "state" });
            item.kind = wt_first_text_field(entry, { "kind", "type", "worktree_type", "worktreeType" });
            item.repo_name = wt_first_text_field(entry, { "repo_name", "repoName", "repo" });
            item.source_repo = wt_cleaned(wt_first_text_field(entry, { "source_repo", "sourceRepo", "source" }), home);
            item.head = wt_first_text_field(entry, { "head_commit", "headCommit", "head", "commit" });
            // A full 40-digit commit hash is shortened to its first 12 digits.
            if (item.head && item.head->size() > 12)
                item.head = cut_chars(*item.head, 12);
            item.name = worktree_display_name(item.id, item.path);
            item.path_ok = wt_is_folder(item.path);
            items.push_back(std::move(item));
        }
        return items;
    }

} // namespace

Result<std::vector<CliWorktreeItem>> worktree_items_from_json(std::string_view text, fs::path const& home)
{
    // Turns a byte offset in the given text into a line and column, so the message points at the
    // spot that was refused.
    auto refused = [&](std::string_view what, std::size_t offset) -> Result<std::vector<CliWorktreeItem>> {
        auto at = store_json::position_of(text, offset);
        return fail(Errc::invalid_argument, fmt::format("{} at line {} column {}", what, at.line, at.column));
    };
    // Parsed in place in a copy, which ends at the first NUL: a NUL anywhere is refused first.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return refused("Invalid value.", nul);
    // The parse flags used below do not ask RapidJSON to validate UTF-8, so bad bytes have to be
    // caught here.
    if (auto bad = utf8_error_offset(text); bad != std::string_view::npos)
        return refused("Invalid encoding in string.", bad);
    // Bounds the nesting before the document is built, whatever the parser itself would accept.
    if (!json_text_depth_within(text, outside_json_depth_limit))
        return fail(Errc::invalid_argument, json_too_deep_text(outside_json_depth_limit));
    // The SIMD scanner reads whole aligned 16-byte blocks: 16 NULs after the text keep those
    // reads inside the buffer.
    std::string buffer;
    buffer.reserve(text.size() + 16);
    buffer.append(text);
    buffer.append(16, '\0');
    rapidjson::Document document;
    // In-place parsing writes the decoded strings into `buffer`, and the document points into it,
    // so the buffer must outlive the document and the items must copy what they keep. The
    // iterative flag keeps nesting off the call stack. Text after the first JSON value is a parse
    // error.
    document.ParseInsitu<rapidjson::kParseIterativeFlag>(buffer.data());
    if (document.HasParseError())
        return refused(rapidjson::GetParseError_En(document.GetParseError()), document.GetErrorOffset());
    return wt_items_of(document, home);
}

// Recognises column titles such as "ID TYPE PATH" and count lines such as "3 worktrees". The digit
// test stands last: once "worktree" has been found the line cannot be empty, so front() has a
// character to read.
static bool is_worktree_text_header(std::string_view line)
{
    auto lower = ascii_lower(line);
    if (lower == "id" || lower.starts_with("id "))
        return true;
    if (wt_contains(lower, " type ") && wt_contains(lower, " path"))
        return true;
    return wt_contains(lower, "worktree")
        && (wt_contains(lower, " subagent") || wt_contains(lower, " worktrees ") || lower.ends_with("worktrees"))
        && wt_is_ascii_digit(lower.front());
}

// Matches the pieces of an age such as "2d ago" or "15min": "ago" itself, or digits directly
// followed by a known unit. A bare number is no time word, because the unit is then empty.
static bool wt_is_time_word(std::string_view word)
{
    auto lower = ascii_lower(word);
    if (lower == "ago")
        return true;
    std::size_t digits = 0;
    while (digits < lower.size() && wt_is_ascii_digit(lower[digits]))
        ++digits;
    if (digits == 0)
        return false;
    auto unit = std::string_view(lower).substr(digits);
    for (auto known : { "d", "h", "m", "s", "w", "y", "mo", "hr", "min", "hrs", "mins" })
        if (unit == known)
            return true;
    return false;
}

// Finds cells cut short with an ellipsis, which the table reader must not take for a branch name.
static bool wt_is_cut_word(std::string_view word)
{
    return word == "\u2026" || word == "..." || word.ends_with("\u2026");
}

// A slash is enough to accept a word, whatever its other characters; without one, only ASCII
// letters, digits, ".", "_" and "-" may appear.
static bool wt_is_branch_word(std::string_view word)
{
    if (word == "HEAD" || wt_contains(word, "/"))
        return true;
    for (char c : word)
        if (!wt_is_ascii_letter(c) && !wt_is_ascii_digit(c) && c != '.' && c != '_' && c != '-')
            return false;
    return !word.empty();
}

static std::vector<std::string_view> wt_split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::optional<std::size_t> start;
    std::size_t at = 0;
    while (at < text.size()) {
        // decode_utf8_at moves `at` past the character, so its starting offset is kept first;
        // words must end before the space, not after it.
        auto const here = at;
        bool const space = is_unicode_space(decode_utf8_at(text, at));
        if (space && start) {
            words.push_back(text.substr(*start, here - *start));
            start.reset();
        } else if (!space && !start) {
            start = here;
        }
    }
    if (start)
        words.push_back(text.substr(*start));
    return words;
}

// Reads one table row per line, from the path at its end backwards. The row "w1 linked main 2d ago
// /srv/my wt" gives the path "/srv/my wt", then loses "ago" and "2d", leaving the id "w1", the
// kind "linked" and the branch "main". Rows in which no blank is followed by a path are skipped.
std::vector<CliWorktreeItem> worktree_items_from_text(std::string_view text, fs::path const& home)
{
    // The lines and words below are views into this copy, so it has to live until the loop ends;
    // the items hold strings of their own.
    auto valid = utf8_lossy(text);
    std::vector<CliWorktreeItem> items;
    for (auto raw : cli_output_lines(valid)) {
        if (items.size() >= cli_worktree_item_limit)
            break;
        auto line = trim_unicode_space(raw);
        if (line.empty() || is_worktree_text_header(line))
            continue;
        std::optional<std::size_t> cut;
        // Walks from the right and tests the whole rest of the line, so a path with blanks stays
        // in one piece: for "/srv/my wt" the tail "wt" does not look like a path, and the walk
        // goes on to the blank before "/srv".
        for (std::size_t i = line.size(); i-- > 0;) {
            if (line[i] != ' ' && line[i] != '\t')
                continue;
            if (wt_looks_like_cli_path(trim_unicode_space(line.substr(i + 1)))) {
                cut = i;
                break;
            }
        }
        if (!cut)
            continue;
        CliWorktreeItem item;
        item.path = normalize_cli_path(line.substr(*cut + 1), home);
        if (item.path.empty())
            continue;
        auto words = wt_split_words(line.substr(0, *cut));
        if (words.empty())
            continue;
        // The age column sits next to the path, so its words are taken off the end before the
        // branch is looked for there.
        while (!words.empty() && wt_is_time_word(words.back()))
            words.pop_back();
        // Everything before the path was an age, so the path serves as the id.
        if (words.empty()) {
            item.id = item.path;
        } else {
            item.id = std::string(words[0]);
            if (words.size() >= 2)
                item.kind = std::string(words[1]);
            // Looks from the right for a word after the id and kind. Shortened cells and repeats
            // of the id or kind are passed over; the first other word ends the search whether or
            // not it can be a branch. With two words or fewer the loop does not run, so words[1]
            // exists whenever it is read.
            for (std::size_t i = words.size(); i-- > 2;) {
                auto word = words[i];
                if (wt_is_cut_word(word) || word == words[0] || word == words[1])
                    continue;
                if (wt_is_branch_word(word))
                    item.branch = std::string(word);
                break;
            }
        }
        item.name = worktree_display_name(item.id, item.path);
        item.path_ok = wt_is_folder(item.path);
        items.push_back(std::move(item));
    }
    return items;
}

// Expects text that is already trimmed. A leading "-" could be read by the tool as an option, a
// NUL would end the argument early, and the limit of 256 counts bytes.
bool cli_repo_filter_valid(std::string_view trimmed)
{
    return !trimmed.starts_with("-") && !wt_contains(trimmed, std::string_view("\0", 1)) && trimmed.size() <= 256;
}

static CliWorktreeListResult wt_unavailable_list(std::string reason, bool cli_found)
{
    CliWorktreeListResult result;
    result.reason = cut_chars(reason, cli_reason_chars);
    result.cli_found = cli_found;
    return result;
}

// The wording decides whether the tool counts as found: an error containing "not found", in any
// letter case, reports it as missing.
static CliWorktreeListResult wt_run_error_list(std::string const& message)
{
    return wt_unavailable_list(message, !wt_contains(ascii_lower(message), "not found"));
}

// Prefers the tool's own error text, cut to the reason limit; `fallback` is used when it printed
// none.
static std::string wt_failure_text(std::string const& stderr_text, std::string_view fallback)
{
    return stderr_text.empty() ? std::string(fallback) : cut_chars(stderr_text, cli_reason_chars);
}

// Expects a checked `repo`, since it goes straight into the arguments. Taking the runner as a
// parameter keeps this function independent of how the tool is started. There are at most two runs
// of 15 seconds each.
CliWorktreeListResult parse_cli_worktree_list(
    bool all, std::optional<std::string> const& repo, fs::path const& home, CliRunner const& run)
{
    auto arguments = [&](bool json) {
        std::vector<std::string> args { "worktree", "list" };
        if (json)
            args.push_back("--json");
        if (all)
            args.push_back("--all");
        if (repo) {
            args.push_back("--repo");
            args.push_back(*repo);
        }
        return args;
    };
    auto first = run(arguments(true), std::chrono::seconds(15));
    if (!first)
        return wt_run_error_list(first.error().message);
    auto const& out = first->stdout_text;
    auto const& err = first->stderr_text;
    bool const usage = is_cli_usage_error(err, out);
    if (!out.empty()) {
        std::string json_error;
        // Skips a notice printed ahead of the JSON. Only the front is skipped: text after the JSON
        // value makes the parse fail.
        auto start = out.find_first_of("{[");
        if (start == std::string::npos) {
            json_error = "cli worktree list: no JSON object/array";
        } else {
            auto parsed = worktree_items_from_json(std::string_view(out).substr(start), home);
            // JSON that can be read wins even when the exit status reports failure.
            if (parsed) {
                CliWorktreeListResult result;
                result.worktrees = std::move(*parsed);
                result.source = "json";
                result.available = true;
                result.cli_found = true;
                return result;
            }
            json_error = "invalid cli worktree list JSON: " + parsed.error().message;
        }
        // A successful run whose output began as JSON but cannot be read is reported with the
        // parse error. If other text came first, the output may not have been meant as JSON, and
        // the plain listing below is tried.
        if (first->success && !usage && (out.front() == '[' || out.front() == '{'))
            return wt_unavailable_list(json_error, true);
    }
    // The second run is for a refused flag, empty output or a successful run without readable
    // JSON. A failure with other output would most likely repeat, so its error text is reported at
    // once.
    if (!(usage || out.empty() || first->success))
        return wt_unavailable_list(wt_failure_text(err, "pelmor worktree list failed"), true);
    auto second = run(arguments(false), std::chrono::seconds(15));
    if (!second)
        return wt_run_error_list(second.error().message);
    // A failed run that still printed something is parsed all the same; only one without output is
    // given up.
    if (!second->success && second->stdout_text.empty())
        return wt_unavailable_list(wt_failure_text(second->stderr_text, "pelmor worktree list failed"), true);
    CliWorktreeListResult result;
    result.worktrees = worktree_items_from_text(second->stdout_text, home);
    result.source = "text";
    // Holds even when no row could be read: an empty list is a valid answer.
    result.available = true;
    result.cli_found = true;
    return result;
}

CliWorktreeListResult list_cli_worktrees(
    bool all, std::optional<std::string> const& repo, std::optional<fs::path> const& tool)
{
    // A blank filter counts as none, so "--repo" is not passed with an empty value.
    std::optional<std::string> filter;
    if (repo) {
        auto trimmed = trim_unicode_space(*repo);
        if (!trimmed.empty()) {
            if (!cli_repo_filter_valid(trimmed))
                return wt_unavailable_list("invalid repo filter", true);
            filter = std::string(trimmed);
        }
    }
    if (!tool)
        return wt_unavailable_list(std::string(cli_not_found_text), false);
    return parse_cli_worktree_list(all, filter, user_home_dir(), cli_runner_for(tool));
}

// The ordered JSON type keeps the keys in the order they are set here. Optional fields without a
// value are left out, not written as null.
ojson cli_worktree_list_to_json(CliWorktreeListResult const& result)
{
    ojson out;
    out["available"] = result.available;
    auto list = ojson::array();
    for (auto const& item : result.worktrees) {
        ojson entry;
        entry["id"] = item.id;
        entry["name"] = item.name;
        entry["path"] = item.path;
        auto put = [&](char const* key, std::optional<std::string> const& value) {
            if (value)
                entry[key] = *value;
        };
        put("branch", item.branch);
        put("status", item.status);
        put("kind", item.kind);
        put("repoName", item.repo_name);
        put("sourceRepo", item.source_repo);
        entry["pathOk"] = item.path_ok;
        put("head", item.head);
        list.push_back(std::move(entry));
    }
    out["worktrees"] = std::move(list);
    if (result.reason)
        out["reason"] = *result.reason;
    out["cliFound"] = result.cli_found;
    out["source"] = result.source;
    return out;
}

// ---- worktree database readers ----

bool is_worktree_db_unsupported(std::string_view stderr_text, std::string_view stdout_text)
{
    // Both streams are searched as one lower-cased text, so it does not matter where the tool
    // prints its complaint.
    auto text = ascii_lower(std::string(stderr_text) + "\n" + std::string(stdout_text));
    auto any = [&](std::initializer_list<std::string_view> parts) {
        for (auto part : parts)
            if (wt_contains(text, part))
                return true;
        return false;
    };
    // Both halves must be present: a complaint about an unknown sub-command counts only if it also
    // names "db" or "worktree", as in "unrecognized subcommand 'db'".
    if (any({ "unrecognized subcommand", "unknown subcommand", "unexpected subcommand", "unknown command" })
        && any({ "'db'", "\"db\"", "`db`", " subcommand db", "'worktree'", "\"worktree\"", " subcommand worktree" }))
        return true;
    if (any({ "wasn't recognized", "was not recognized" }) && any({ "db", "worktree" }))
        return true;
    if (any({ "too many arguments", "expected 1 argument", "expected at most 1 argument" }))
        return true;
    return is_cli_usage_error(stderr_text, stdout_text);
}

// Splits at the first colon only, so a drive path in the value survives. "- Alive_Records: 12 of
// 14" gives the key "alive records" and the value "12 of 14". Keys come out in lower case with
// underscores turned to spaces, the form the stat and rebuild readers compare with.
std::optional<std::pair<std::string, std::string>> parse_key_value_line(std::string_view line)
{
    auto trimmed = trim_unicode_space(line);
    if (trimmed.empty())
        return std::nullopt;
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto key = trim_unicode_space(trimmed.substr(0, colon));
    // Strips list markers until none is left, so "**Total" becomes "Total". The bullet is several
    // bytes long in UTF-8, hence its size instead of 1.
    for (;;) {
        if (key.starts_with("*") || key.starts_with("-"))
            key.remove_prefix(1);
        else if (key.starts_with("\u2022"))
            key.remove_prefix(std::string_view("\u2022").size());
        else
            break;
    }
    auto lowered = ascii_lower(trim_unicode_space(key));
    for (auto& c : lowered)
        if (c == '_')
            c = ' ';
    auto normal = collapse_unicode_spaces(lowered);
    auto value = trim_unicode_space(trimmed.substr(colon + 1));
    // A heading such as "Stats:" has no value and is not a pair.
    if (normal.empty() || value.empty())
        return std::nullopt;
    return std::pair { normal, std::string(value) };
}

// Takes the first run of ASCII digits, so "about 12 of 14" gives 12. Text without digits, or a
// number too large for 64 bits, gives nothing.
std::optional<std::uint64_t> first_unsigned_number(std::string_view text)
{
    auto trimmed = trim_unicode_space(text);
    std::size_t at = 0;
    while (at < trimmed.size() && !wt_is_ascii_digit(trimmed[at]))
        ++at;
    if (at == trimmed.size())
        return std::nullopt;
    auto end = at;
    while (end < trimmed.size() && wt_is_ascii_digit(trimmed[end]))
        ++end;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(trimmed.data() + at, trimmed.data() + end, value);
    if (ec != std::errc())
        return std::nullopt;
    return value;
}

// Reads "1.5 MB" as the number "1.5" and the unit "mb", which makes 1.5 * 1048576 = 1572864 bytes.
// Every unit is a power of 1024, with "kb" and "kib" alike; an unknown unit gives nothing.
static std::optional<std::uint64_t> wt_size_in_bytes(std::string_view value)
{
    std::string_view plain = value;
    if (plain.starts_with("+"))
        plain.remove_prefix(1);
    // Whole numbers are read as integers first, because a double cannot hold every value above
    // 2^53 exactly. Digits that overflow 64 bits fall through to the floating-point reading and
    // its range check.
    if (!plain.empty() && all_ascii_digits(plain)) {
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), n);
        if (ec == std::errc())
            return n;
    }
    std::string number;
    std::string unit;
    bool dot = false;
    for (char c : ascii_lower(value)) {
        if (wt_is_ascii_digit(c)) {
            number.push_back(c);
        } else if (c == '.') {
            // Keeps the first dot only, so "1.2.3" is read as 1.23.
            if (!dot)
                number.push_back(c);
            dot = true;
        } else if (wt_is_ascii_letter(c)) {
            unit.push_back(c);
        }
    }
    if (number.empty() || number == ".")
        return std::nullopt;
    char* end = nullptr;
    double const parsed = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || !std::isfinite(parsed))
        return std::nullopt;
    double factor = 0;
    if (unit.empty() || unit == "b" || unit == "byte" || unit == "bytes")
        factor = 1;
    else if (unit == "k" || unit == "kb" || unit == "kib")
        factor = 1024.0;
    else if (unit == "m" || unit == "mb" || unit == "mib")
        factor = 1048576.0;
    else if (unit == "g" || unit == "gb" || unit == "gib")
        factor = 1073741824.0;
    else
        return std::nullopt;
    double const bytes = std::round(parsed * factor);
    constexpr double two_to_64 = 18446744073709551616.0;
    // The range is checked before the cast, since converting a double outside the target's range
    // is undefined. Exactly 2^64 is allowed through and becomes the largest 64-bit value.
    if (!std::isfinite(bytes) || bytes > two_to_64)
        return std::nullopt;
    if (bytes >= two_to_64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

// `key` must already be lower case with spaces between its words. The first value that can be read
// wins for each field; a count without a usable number leaves its field open for a later one.
void apply_worktree_db_stat(WorktreeDbStats& stats, std::string_view key, std::string_view value)
{
    auto is_one_of = [&](std::initializer_list<std::string_view> keys) {
        for (auto k : keys)
            if (key == k)
                return true;
        return false;
    };
    auto count = [&](std::optional<std::uint64_t>& target) {
        if (!target)
            target = first_unsigned_number(value);
    };
    if (is_one_of({ "total", "count", "records", "total count", "total records" }))
        count(stats.total);
    else if (is_one_of({ "live", "alive", "active", "alive records" }))
        count(stats.alive);
    else if (is_one_of({ "dead", "gone", "stale", "missing", "dead records" }))
        count(stats.dead);
    else if (is_one_of({ "size", "db size", "file size", "database size" })) {
        if (stats.db_size)
            return;
        auto trimmed = trim_unicode_space(value);
        if (trimmed.empty())
            return;
        stats.db_size = std::string(trimmed);
        // Stays empty when the unit is unknown; the size text is kept for display either way.
        stats.db_size_bytes = wt_size_in_bytes(trimmed);
    }
}

// Turns JSON values into text so that JSON and plain output share apply_worktree_db_stat.
// Booleans, nulls, arrays and objects give nothing and are skipped by the caller.
static std::optional<std::string> wt_json_stat_text(nlohmann::json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    // Must come before the integer test, which is also true for unsigned values: numbers above the
    // signed range would otherwise be read as signed.
    if (value.is_number_unsigned())
        return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) {
        double const v = value.get<double>();
        constexpr double two_to_64 = 18446744073709551616.0;
        // A whole number written as a float, such as 12.0, becomes "12". The upper bound keeps the
        // cast below in range, with 2^64 itself mapped to the largest 64-bit value.
        if (v >= 0 && v <= two_to_64 && v - std::floor(v) < 2.220446049250313e-16) {
            if (v >= two_to_64)
                return std::to_string(std::numeric_limits<std::uint64_t>::max());
            return std::to_string(static_cast<std::uint64_t>(v));
        }
        // Fixed notation avoids an exponent, whose digits a reader could mistake for part of the
        // number. The longest finite double needs well under 512 characters this way.
        char buffer[512];
        auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
        if (ec != std::errc())
            return std::nullopt;
        return std::string(buffer, ptr);
    }
    return std::nullopt;
}

// Tries JSON first when the text starts with "{", then falls back to "key: value" lines if the
// parse fails or no known field turns up. The second half of the result says which reading worked,
// and no known field in either gives nothing.
std::optional<std::pair<WorktreeDbStats, std::string>> read_worktree_db_stats(std::string_view stdout_text)
{
    if (stdout_text.starts_with("{")) {
        auto parsed = parse_json_quietly(stdout_text, outside_json_depth_limit);
        if (!parsed.is_discarded()) {
            nlohmann::json const* chosen = &parsed;
            // The figures may sit in a nested object. The first of these names present is used;
            // without one the top level is read.
            for (auto name : { "stats", "statistics", "data" }) {
                if (auto it = parsed.find(name); it != parsed.end()) {
                    chosen = &*it;
                    break;
                }
            }
            if (chosen->is_object()) {
                WorktreeDbStats stats;
                // This JSON type iterates its keys in sorted order, so when two keys mean the same
                // field, "count" comes before "total" whatever the order in the text.
                for (auto const& [name, value] : chosen->items()) {
                    auto key = ascii_lower(trim_unicode_space(name));
                    for (auto& c : key)
                        if (c == '_' || c == '-')
                            c = ' ';
                    auto text = wt_json_stat_text(value);
                    if (!text)
                        continue;
                    apply_worktree_db_stat(stats, key, *text);
                    // Byte counts under their own key names, which apply_worktree_db_stat does not
                    // know; "dbSize" arrives here as "dbsize". A count already derived from a size
                    // text is kept.
                    if ((key == "dbsize" || key == "size bytes" || key == "db size bytes") && !stats.db_size_bytes)
                        stats.db_size_bytes = first_unsigned_number(*text);
                }
                if (stats.has_field())
                    return std::pair { stats, std::string("json") };
            }
        }
    }
    WorktreeDbStats stats;
    for (auto line : cli_output_lines(stdout_text)) {
        if (auto pair = parse_key_value_line(line))
            apply_worktree_db_stat(stats, pair->first, pair->second);
        // The first line of each kind counts: once every field is there, the rest changes nothing.
        if (stats.total && stats.alive && stats.dead && stats.db_size)
            break;
    }
    if (stats.has_field())
        return std::pair { stats, std::string("text") };
    return std::nullopt;
}

// Keys are matched whole after parse_key_value_line has normalised them, so "Already_Tracked: 4"
// sets already_tracked to 4. The first readable number for each field wins; fields not mentioned
// stay empty.
WorktreeDbRebuildCounts read_worktree_db_rebuild_counts(std::string_view stdout_text)
{
    WorktreeDbRebuildCounts counts;
    for (auto line : cli_output_lines(stdout_text)) {
        auto pair = parse_key_value_line(line);
        if (!pair)
            continue;
        auto const& key = pair->first;
        std::optional<std::uint64_t>* target = nullptr;
        if (key == "found" || key == "discovered")
            target = &counts.discovered;
        else if (key == "new" || key == "added" || key == "registered")
            target = &counts.registered;
        else if (key == "already" || key == "tracked" || key == "already tracked" || key == "unchanged")
            target = &counts.already_tracked;
        if (target && !*target)
            *target = first_unsigned_number(pair->second);
    }
    return counts;
}

// Makes two passes: the first wants a line, or the part after its first colon, that looks like an
// absolute or home path; the second accepts a line with a separator in it, such as
// "data/trees.db". "DB path: ~/x.db" is found in the first pass, through the colon.
std::optional<std::string> find_worktree_db_path(std::string_view stdout_text, fs::path const& home)
{
    auto lines = cli_output_lines(stdout_text);
    for (auto raw : lines) {
        auto line = trim_unicode_space(raw);
        if (line.empty())
            continue;
        auto lower = ascii_lower(line);
        if (lower.starts_with("usage:") || lower.starts_with("error:") || wt_contains(lower, "worktree db") || lower == "path")
            continue;
        std::string_view candidate;
        // The whole line is tested before the colon is, so the colon of a drive path such as
        // "C:\x.db" does not split it.
        if (wt_looks_like_cli_path(line)) {
            candidate = line;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            auto after = trim_unicode_space(line.substr(colon + 1));
            if (after.empty() || !wt_looks_like_cli_path(after))
                continue;
            candidate = after;
        } else {
            continue;
        }
        auto path = normalize_cli_path(candidate, home);
        if (!path.empty())
            return path;
    }
    for (auto raw : lines) {
        auto line = trim_unicode_space(raw);
        if (line.empty())
            continue;
        auto path = normalize_cli_path(line, home);
        if (wt_contains(path, "/") || wt_contains(path, "\\"))
            return path;
    }
    return std::nullopt;
}

// Joins what is known in a fixed order, for example "12 total · 10 alive · 2 dead · 1.5 MB". The
// size as the tool wrote it is preferred; the byte count is used only without it.
std::optional<std::string> format_worktree_db_summary(WorktreeDbStats const& stats)
{
    std::vector<std::string> parts;
    if (stats.total)
        parts.push_back(std::to_string(*stats.total) + " total");
    if (stats.alive)
        parts.push_back(std::to_string(*stats.alive) + " alive");
    if (stats.dead)
        parts.push_back(std::to_string(*stats.dead) + " dead");
    if (stats.db_size)
        parts.push_back(*stats.db_size);
    else if (stats.db_size_bytes)
        parts.push_back(std::to_string(*stats.db_size_bytes) + " B");
    if (parts.empty())
        return std::nullopt;
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i)
        out += " \u00b7 " + parts[i];
    return out;
}

ojson worktree_db_stats_to_json(WorktreeDbStats const& stats)
{
    // Starts as an object so that empty stats become {} and not null.
    ojson out = ojson::object();
    if (stats.total)
        out["total"] = *stats.total;
    if (stats.alive)
        out["alive"] = *stats.alive;
    if (stats.dead)
        out["dead"] = *stats.dead;
    if (stats.db_size)
        out["dbSize"] = *stats.db_size;
    if (stats.db_size_bytes)
        out["dbSizeBytes"] = *stats.db_size_bytes;
    return out;
}

namespace {
    // The shared course of the three database commands up to the reading of the output: the
    // early answers (tool missing, runner error, sub-command missing) or the finished run.
    struct DbRun {
        // Set only when the command ran and knows the sub-command, whatever its exit status;
        // `reason` is empty then. Callers test this field first.
        std::optional<CliRunOutput> output;
        std::string reason;
        bool cli_found { false };
        bool unsupported { false };
    };

    DbRun run_worktree_db(std::optional<fs::path> const& tool, char const* word)
    {
        DbRun run;
        if (!tool) {
            run.reason = std::string(cli_not_found_text);
            return run;
        }
        auto done = run_cli_tool(*tool, { "worktree", "db", word }, std::chrono::seconds(45));
        if (!done) {
            run.reason = cut_chars(done.error().message, cli_reason_chars);
            // The same wording rule as in wt_run_error_list.
            run.cli_found = !wt_contains(ascii_lower(done.error().message), "not found");
            return run;
        }
        run.cli_found = true;
        // Tested whatever the exit status, so a usage text printed by a run that reports success
        // is not handed on as data.
        if (is_worktree_db_unsupported(done->stderr_text, done->stdout_text)) {
            run.reason = std::string(worktree_db_unsupported_text);
            run.unsupported = true;
            return run;
        }
        run.output = std::move(*done);
        return run;
    }
}

ojson worktree_db_path_result(std::optional<fs::path> const& tool, fs::path const& home)
{
    auto run = run_worktree_db(tool, "path");
    ojson out;
    std::optional<std::string> path;
    std::optional<std::string> reason;
    if (run.output) {
        // The output is searched even after a failed run; a path found there makes the answer
        // available, and the exit status only chooses the reason when there is none.
        path = find_worktree_db_path(run.output->stdout_text, home);
        if (!path)
            reason = run.output->success ? std::string("could not parse worktree DB path")
                                         : wt_failure_text(run.output->stderr_text, "pelmor worktree db path failed");
    } else {
        reason = run.reason;
    }
    out["available"] = path.has_value();
    if (path)
        out["path"] = *path;
    std::error_code ec;
    // Separate from "available": the tool may name a database file that does not exist. A lookup
    // error counts as absent instead of throwing.
    out["pathOk"] = path && fs::exists(fs::path(*path), ec);
    if (reason)
        out["reason"] = *reason;
    out["cliFound"] = run.cli_found;
    out["unsupported"] = run.unsupported;
    return out;
}

ojson worktree_db_stats_result(std::optional<fs::path> const& tool)
{
    auto run = run_worktree_db(tool, "stats");
    ojson out;
    if (!run.output) {
        out["available"] = false;
        out["reason"] = run.reason;
        out["cliFound"] = run.cli_found;
        out["unsupported"] = run.unsupported;
        out["source"] = "none";
        return out;
    }
    auto const& output = *run.output;
    std::optional<std::string> raw;
    if (!output.stdout_text.empty())
        raw = cut_chars(output.stdout_text, 800);
    // Read before the exit status is looked at, so figures printed by a failed run are still used.
    auto read = read_worktree_db_stats(output.stdout_text);
    std::string source = "none";
    if (read) {
        out["available"] = true;
        out["stats"] = worktree_db_stats_to_json(read->first);
        if (auto summary = format_worktree_db_summary(read->first))
            out["summary"] = *summary;
        if (raw)
            out["raw"] = *raw;
        source = read->second;
    } else if (output.success) {
        // The command worked but its output was not understood: the raw text, cut to 800
        // characters, doubles as the summary, and the reason explains the missing figures.
        out["available"] = true;
        if (raw) {
            out["summary"] = *raw;
            out["raw"] = *raw;
        }
        out["reason"] = "could not parse worktree DB stats";
    } else {
        out["available"] = false;
        out["reason"] = wt_failure_text(output.stderr_text, "pelmor worktree db stats failed");
    }
    out["cliFound"] = true;
    out["unsupported"] = false;
    out["source"] = source;
    return out;
}

ojson worktree_db_rebuild_result(std::optional<fs::path> const& tool)
{
    auto run = run_worktree_db(tool, "rebuild");
    ojson out;
    if (!run.output) {
        out["ok"] = false;
        out["available"] = false;
        out["reason"] = run.reason;
        out["cliFound"] = run.cli_found;
        out["unsupported"] = run.unsupported;
        return out;
    }
    auto const& output = *run.output;
    auto counts = read_worktree_db_rebuild_counts(output.stdout_text);
    std::optional<std::string> message;
    // Standard output comes first and the error text only when that is empty, both cut to 400
    // characters. On failure the same text is also the reason.
    if (!output.stdout_text.empty())
        message = cut_chars(output.stdout_text, 400);
    else if (!output.stderr_text.empty())
        message = cut_chars(output.stderr_text, 400);
    // "ok" follows the exit status, while "available" says that the sub-command exists and ran, so
    // a failed rebuild has "ok" false and "available" true.
    out["ok"] = output.success;
    out["available"] = true;
    if (message)
        out["message"] = *message;
    if (counts.discovered)
        out["discovered"] = *counts.discovered;
    if (counts.registered)
        out["registered"] = *counts.registered;
    if (counts.already_tracked)
        out["alreadyTracked"] = *counts.already_tracked;
    if (!output.success)
        out["reason"] = message.value_or("pelmor worktree db rebuild failed");
    out["cliFound"] = true;
    out["unsupported"] = false;
    return out;
}

} // namespace pelmor
