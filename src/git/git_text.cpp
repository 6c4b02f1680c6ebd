/*
 * Turns the bytes git prints into records, paths and counts, and checks names and refs given by a
 * user before they become git arguments. The parsers walk their input once, skip pieces they
 * cannot read instead of failing, and pass names through utf8_lossy and mostly through
 * slash_separators, so that paths from different commands compare alike. Diff splitting is the
 * longest path: split_diff_by_file cuts at the headers, section_path finds the name, and
 * header_tokens with unquote_git_path handle the quoted forms. The validators trim first, then
 * return the trimmed value or a message. No state is kept between calls.
 */
#include "git/git_text.hpp"

#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "fs_browser/path_text.hpp"
#include "platform/path_rules.hpp"

#include <algorithm>
#include <limits>

namespace pelmor::git {

namespace {

    // "\" is a separator only where the platform says so; on Linux it belongs to the name.
    std::string slash_separators(std::string text)
    {
        if (platform::path_rules().backslash_separates)
            std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    }

    bool gt_ascii_alnum(char c)
    {
        // Compares ranges directly, so the answer does not depend on the locale and bytes above
        // ASCII are refused.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    std::string_view gt_trim_ascii_right(std::string_view text)
    {
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
            text.remove_suffix(1);
        return text;
    }

    // substr cuts the length to what is there, so a text shorter than the prefix compares unequal
    // and needs no check of its own.
    bool gt_starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

std::string git_trimmed_text(std::string_view bytes)
{
    // Decoded before trimming, because the trim looks for Unicode blanks and needs valid text.
    auto text = utf8_lossy(bytes);
    return std::string(trim_unicode_space(text));
}

std::string git_first_chars(std::string_view text, std::size_t count)
{
    return std::string(first_chars(text, count));
}

std::string git_status_kind(char x, char y)
{
    if (x == '?' && y == '?')
        return "untracked";
    if (x == '!' && y == '!')
        return "ignored";
    // Unmerged states: a U on either side, both added (AA) or both deleted (DD). This must come
    // before the loop below, which would call AA "added" and DD "deleted".
    if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D'))
        return "conflict";
    // The worktree letter is asked before the index letter, so the newer state wins: "AM" gives
    // "modified" and "MD" gives "deleted". A blank falls through to the other letter, so "R "
    // gives "renamed".
    for (char letter : { y, x }) {
        switch (letter) {
        case 'A': return "added";
        case 'C': return "copied";
        case 'D': return "deleted";
        case 'M': return "modified";
        case 'R': return "renamed";
        case 'T': return "typechange";
        default: break;
        }
    }
    if (x == ' ' && y == ' ')
        return "unknown";
    // A letter the switch does not know still means that something changed.
    return "modified";
}

std::string join_forward_slash_path(std::string_view base, std::string_view relative)
{
    bool backslash = platform::path_rules().backslash_separates;
    auto is_sep = [backslash](char c) { return c == '/' || (backslash && c == '\\'); };
    // Blanks out the seam on both sides so that exactly one slash joins the parts: "/p/" and
    // "/a.txt" give "/p/a.txt". If one part is empty the other is returned without an added slash.
    while (!base.empty() && is_sep(base.back()))
        base.remove_suffix(1);
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    auto b = slash_separators(std::string(base));
    auto r = slash_separators(std::string(relative));
    if (r.empty())
        return b;
    if (b.empty())
        return r;
    return b + "/" + r;
}

std::string path_file_name(std::string_view path)
{
    auto text = slash_separators(std::string(path));
    auto slash = text.rfind('/');
    // Without a slash the whole text is the name.
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Reads NUL-ended records of the form "XY name". With `unquote` set the names keep their
// separators as git wrote them and no original path is recorded; nothing is unquoted in either
// mode.
std::vector<StatusRecord> parse_status_z(std::string_view output, bool unquote)
{
    // With -z git never quotes a path: the bytes after "XY " are the name, blanks and all.
    auto shape = [unquote](std::string_view raw) {
        auto text = utf8_lossy(raw);
        return unquote ? text : slash_separators(std::move(text));
    };
    std::vector<StatusRecord> records;
    std::size_t at = 0;
    while (at < output.size()) {
        auto nul = output.find('\0', at);
        auto end = nul == std::string_view::npos ? output.size() : nul;
        auto record = output.substr(at, end - at);
        // An empty record ends the parse; whatever follows it is not read.
        if (record.empty())
            break;
        // Moved on before the checks below, so that each `continue` goes to the next record and
        // the loop cannot stand still.
        at = nul == std::string_view::npos ? output.size() : nul + 1;
        if (record.size() < 3)
            continue;
        // git's letters are ASCII; anything else is not a status record (and would be no text).
        auto ascii_letter = [](char c) { return c >= 0x20 && c < 0x7f; };
        if (!ascii_letter(record[0]) || !ascii_letter(record[1]))
            continue;
        StatusRecord entry;
        entry.x = record[0];
        entry.y = record[1];
        auto first = record.substr(2);
        // Takes off only the one blank that separates the letters from the name. A file whose name
        // begins with a blank keeps it.
        if (!first.empty() && first.front() == ' ')
            first.remove_prefix(1);
        // A rename or copy has the old name in a second field: "R  new", NUL, "old", NUL gives
        // path "new" and original path "old". The field is consumed even when `unquote` is set, or
        // the next round would read the old name as a record.
        bool paired = entry.y == 'R' || entry.x == 'C' || entry.x == 'R' || entry.y == 'C';
        if (paired && at < output.size()) {
            auto next_nul = output.find('\0', at);
            auto next_end = next_nul == std::string_view::npos ? output.size() : next_nul;
            auto source = output.substr(at, next_end - at);
            at = next_nul == std::string_view::npos ? output.size() : next_nul + 1;
            if (!unquote && !source.empty())
                entry.original_path = shape(source);
        }
        entry.path = shape(first);
        // Checked only after the source field is consumed, so dropping this entry leaves `at` on
        // the start of the next record.
        if (entry.path.empty())
            continue;
        records.push_back(std::move(entry));
    }
    return records;
}

ojson status_entry_json(std::string_view root, StatusRecord const& record)
{
    // ordered_json keeps the order of insertion, so the order of these assignments is the order of
    // the keys in the output.
    ojson out;
    out["path"] = record.path;
    out["absolutePath"] = join_forward_slash_path(root, record.path);
    out["status"] = std::string { record.x, record.y };
    out["indexStatus"] = std::string(1, record.x);
    out["worktreeStatus"] = std::string(1, record.y);
    out["kind"] = git_status_kind(record.x, record.y);
    out["name"] = path_file_name(record.path);
    // The key is present in each entry, with null where the record has no original path.
    out["originalPath"] = record.original_path ? ojson(*record.original_path) : ojson(nullptr);
    return out;
}

std::string unquote_git_path(std::string_view text)
{
    auto trimmed = trim_unicode_space(text);
    // Removes one matching pair of quotes, double or single. The size check keeps a lone quote
    // from counting as both ends.
    if (trimmed.size() >= 2
        && ((trimmed.front() == '"' && trimmed.back() == '"') || (trimmed.front() == '\'' && trimmed.back() == '\''))) {
        trimmed.remove_prefix(1);
        trimmed.remove_suffix(1);
    }
    while (!trimmed.empty() && trimmed.front() == '"')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '"')
        trimmed.remove_suffix(1);
    // Escapes are collected as raw bytes and decoded only at the end, because one character may
    // span several escapes: "\303\251" gives the two UTF-8 bytes of "é".
    std::string bytes;
    bytes.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 == trimmed.size()) {
            bytes += c;
            continue;
        }
        char next = trimmed[i + 1];
        if (next == '"' || next == '\'' || next == '\\') {
            bytes += next;
            ++i;
        } else if (next == 'n' || next == 'r' || next == 't') {
            bytes += next == 'n' ? '\n' : next == 'r' ? '\r' : '\t';
            ++i;
        } else if (next >= '0' && next <= '7') {
            // Reads one to three octal digits: "\101" gives 1*64 + 0*8 + 1 = 65, the letter "A". A
            // fourth digit is ordinary text.
            unsigned value = 0;
            std::size_t digits = 0;
            while (digits < 3 && i + 1 + digits < trimmed.size() && trimmed[i + 1 + digits] >= '0'
                && trimmed[i + 1 + digits] <= '7') {
                value = value * 8 + static_cast<unsigned>(trimmed[i + 1 + digits] - '0');
                ++digits;
            }
            // Three digits reach 511, so the value is reduced to one byte. Adding `digits` leaves
            // i on the last digit, and the loop's own step moves past it.
            bytes += static_cast<char>(value % 256);
            i += digits;
        } else {
            // An unknown escape keeps both its backslash and its letter.
            bytes += c;
            bytes += next;
            ++i;
        }
    }
    return slash_separators(utf8_lossy(bytes));
}

namespace {

    // The tokens of a header after "diff --git ": quoted runs keep their blanks.
    std::vector<std::string> header_tokens(std::string_view rest)
    {
        std::vector<std::string> tokens;
        // One quote anywhere selects the slower scan, since only then can a token hold blanks. The
        // quotes themselves are dropped, while the escapes inside stay in the token.
        if (rest.find('"') != std::string_view::npos) {
            std::string current;
            bool quoted = false;
            for (std::size_t i = 0; i < rest.size(); ++i) {
                char c = rest[i];
                if (c == '\\' && quoted && i + 1 < rest.size()) {
                    // An escape stays for unquote_git_path; an escaped quote does not end the run.
                    current += c;
                    current += rest[++i];
                } else if (c == '"') {
                    quoted = !quoted;
                } else if (c == ' ' && !quoted) {
                    if (!current.empty())
                        tokens.push_back(std::move(current));
                    // A moved-from string has no promised content, so it is cleared before the
                    // next token is gathered.
                    current.clear();
                } else {
                    current += c;
                }
            }
            if (!current.empty())
                tokens.push_back(std::move(current));
            return tokens;
        }
        std::size_t at = 0;
        while (at < rest.size()) {
            while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t'))
                ++at;
            auto end = at;
            while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t')
                ++end;
            if (end > at)
                tokens.emplace_back(rest.substr(at, end - at));
            at = end;
        }
        return tokens;
    }

    std::string strip_ab_prefix(std::string_view token)
    {
        while (!token.empty() && token.front() == '"')
            token.remove_prefix(1);
        while (!token.empty() && token.back() == '"')
            token.remove_suffix(1);
        // Takes off one prefix only: "b/a/x" gives "a/x", so a real folder named "a" survives. It
        // happens before the unescaping, which works on the rest of the name.
        if (gt_starts(token, "a/") || gt_starts(token, "b/"))
            token.remove_prefix(2);
        return unquote_git_path(token);
    }

    // A path named by a line of the file's extended header ("rename to x", "+++ b/x").
    std::optional<std::string> section_line_path(std::string_view line)
    {
        // Only the target lines count. "rename from" and "copy from" do not match, so the section
        // is filed under its new name.
        for (std::string_view lead : { "rename to ", "copy to " }) {
            if (gt_starts(line, lead))
                return unquote_git_path(line.substr(lead.size()));
        }
        return std::nullopt;
    }

    // The file a section describes. An unquoted header "a/P b/P" of one unchanged name is
    // read as a whole, so names with blanks survive; a rename names its target in the extended
    // header; "+++ b/P" (or "--- a/P" for a deletion) names it otherwise.
    std::optional<std::string> section_path(std::string_view header_rest, std::vector<std::string_view> const& lines)
    {
        // The extended header ends at the first of these lines. Stopping there keeps the file's
        // content from being searched for a rename.
        for (auto line : lines) {
            if (gt_starts(line, "@@") || gt_starts(line, "--- ") || gt_starts(line, "Binary files "))
                break;
            if (auto path = section_line_path(line))
                return path->empty() ? std::nullopt : path;
        }
        auto rest = header_rest;
        // "a/P b/P" with a name of n bytes has 2n + 5 bytes: odd, and at least 7 for one byte. For
        // "a/my file b/my file" that is 19, half is 9, the byte at 9 is the middle blank, and both
        // sides agree on "my file".
        if (rest.find('"') == std::string_view::npos && gt_starts(rest, "a/") && rest.size() >= 7 && rest.size() % 2 == 1) {
            auto half = (rest.size() - 1) / 2;
            auto left = rest.substr(0, half);
            auto right = rest.substr(half + 1);
            if (rest[half] == ' ' && gt_starts(right, "b/") && left.substr(2) == right.substr(2))
                return right.size() > 2 ? std::optional(utf8_lossy(right.substr(2))) : std::nullopt;
        }
        if (rest.find('"') == std::string_view::npos) {
            // Held back as the fallback: a deletion has "+++ /dev/null", so only its "--- a/" line
            // names the file. A "+++ b/" line found later wins.
            std::optional<std::string> minus;
            for (auto line : lines) {
                if (gt_starts(line, "@@"))
                    break;
                // git ends the name on these lines with a tab when it contains a blank; the tab is
                // no part of the name.
                auto strip_tab = [](std::string_view v) {
                    if (!v.empty() && v.back() == '\t')
                        v.remove_suffix(1);
                    return v;
                };
                if (gt_starts(line, "+++ b/") && line.size() > 6)
                    return utf8_lossy(strip_tab(line.substr(6)));
                if (gt_starts(line, "--- a/"))
                    minus = utf8_lossy(strip_tab(line.substr(6)));
            }
            if (minus && !minus->empty())
                return minus;
        }
        // Last resort, and the way for quoted headers: the last token is the new side, "b/P".
        auto tokens = header_tokens(header_rest);
        if (tokens.empty())
            return std::nullopt;
        auto path = strip_ab_prefix(trim_unicode_space(tokens.back()));
        if (path.empty())
            return std::nullopt;
        return path;
    }

} // namespace

// Returns pairs of path and section text in input order, each section beginning with its own "diff
// --git" line. Sections of the same path stay separate, and a section whose path cannot be found
// is left out.
std::vector<std::pair<std::string, std::string>> split_diff_by_file(std::string_view input)
{
    // CRLF and a lone CR both become one LF, so the line tests below see no stray CR: "a\r\nb\rc"
    // becomes three lines.
    std::string text;
    text.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r') {
            text += '\n';
            if (i + 1 < input.size() && input[i + 1] == '\n')
                ++i;
        } else {
            text += input[i];
        }
    }
    std::vector<std::pair<std::string, std::string>> out;
    if (trim_unicode_space(text).empty())
        return out;
    // The views point into `text`, which must stay unchanged until the sections have been copied
    // out.
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (true) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) {
            lines.push_back(std::string_view(text).substr(at));
            break;
        }
        lines.push_back(std::string_view(text).substr(at, nl - at));
        at = nl + 1;
    }
    // The lead is 11 bytes long, which is why the header's rest is taken from offset 11. Content
    // lines in a diff begin with a blank, "+" or "-", so a diff quoted inside a file does not
    // start a section.
    auto is_header = [](std::string_view line) { return line.size() > 10 && gt_starts(line, "diff --git "); };
    for (std::size_t i = 0; i < lines.size();) {
        if (!is_header(lines[i])) {
            ++i; // before the first header: dropped
            continue;
        }
        auto header = lines[i];
        std::size_t end = i + 1;
        while (end < lines.size() && !is_header(lines[end]))
            ++end;
        std::vector<std::string_view> body(lines.begin() + static_cast<std::ptrdiff_t>(i + 1),
            lines.begin() + static_cast<std::ptrdiff_t>(end));
        auto rest = std::string(trim_unicode_space(header.substr(11)));
        if (auto path = section_path(rest, body); path && !path->empty()) {
            std::string buffer;
            buffer.append(header).append("\n");
            for (auto line : body)
                buffer.append(line).append("\n");
            out.emplace_back(std::move(*path), std::move(buffer));
        }
        i = end;
    }
    return out;
}

// Returns added lines first, then removed ones.
std::pair<std::uint32_t, std::uint32_t> count_diff_lines(std::string_view text)
{
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    std::size_t at = 0;
    // The bound includes text.size() so that a last line without a newline is read too; setting
    // `at` one past the size ends the loop.
    while (at <= text.size()) {
        auto nl = text.find('\n', at);
        auto line = text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at);
        at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (line.empty())
            continue;
        // The "+++" and "---" lines that name the files are no changes and must not be counted.
        if (line.size() >= 3 && (gt_starts(line, "+++") || gt_starts(line, "---")))
            continue;
        if (line.size() >= 5 && gt_starts(line, "diff "))
            continue;
        if (line.front() == '+')
            ++added;
        else if (line.front() == '-')
            ++removed;
    }
    return { added, removed };
}

// Reads a decimal number with an optional sign. Empty input, a sign alone, any other character and
// a value outside 32 bits all give 0, so a caller cannot tell these from a real zero.
std::int32_t parse_git_count(std::string_view text)
{
    if (text.empty())
        return 0;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return 0;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
        // Checked at each digit so that a long number cannot overflow the 64-bit value. The bound
        // allows 2147483648 because "-2147483648" is in range; the same digits without the minus
        // are refused after the loop.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
            return 0;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
        return 0;
    return static_cast<std::int32_t>(value);
}

// Reads fields of the form "added TAB removed TAB path": "3", "1" and "a.cpp" give three added and
// one removed line. Only the first two tabs divide, so a path may contain tabs.
std::vector<NumstatRecord> parse_numstat_z(std::string_view output)
{
    std::vector<NumstatRecord> records;
    std::size_t at = 0;
    // Hands out the next NUL-ended field and moves `at` past it; a last field without a NUL still
    // counts. The rename branch below calls it too, so both share one position.
    auto next_field = [&](std::string_view& field) {
        if (at >= output.size())
            return false;
        auto nul = output.find('\0', at);
        auto end = nul == std::string_view::npos ? output.size() : nul;
        field = output.substr(at, end - at);
        at = nul == std::string_view::npos ? output.size() : nul + 1;
        return true;
    };
    std::string_view field;
    while (next_field(field)) {
        if (field.empty())
            continue;
        auto tab1 = field.find('\t');
        if (tab1 == std::string_view::npos)
            continue;
        auto tab2 = field.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos)
            continue;
        auto added = field.substr(0, tab1);
        auto removed = field.substr(tab1 + 1, tab2 - tab1 - 1);
        auto path = field.substr(tab2 + 1);
        if (path.empty()) {
            // A rename or copy: the old and the new name follow as fields of their own.
            std::string_view old_name;
            std::string_view new_name;
            // Input cut off in the middle of a rename ends the parse; the records read so far are
            // kept.
            if (!next_field(old_name) || !next_field(new_name))
                break;
            path = new_name;
        }
        NumstatRecord record;
        record.path = slash_separators(utf8_lossy(path));
        if (record.path.empty())
            continue;
        // git prints "-" in place of the counts for a binary file.
        if (added == "-" || removed == "-") {
            record.binary = true;
        } else {
            record.added = parse_git_count(added);
            record.removed = parse_git_count(removed);
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<GitWorktreeEntry> parse_worktree_porcelain(std::string_view input)
{
    // Drops the CR of a CRLF pair only, so that an empty line is exactly two LFs in a row, the
    // mark that divides the blocks below. A lone CR stays.
    std::string text;
    text.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n')
            continue;
        text += input[i];
    }
    std::vector<GitWorktreeEntry> entries;
    if (trim_unicode_space(text).empty())
        return entries;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto split = text.find("\n\n", at);
        auto block = trim_unicode_space(std::string_view(text).substr(at, (split == std::string::npos ? text.size() : split) - at));
        at = split == std::string::npos ? text.size() + 1 : split + 2;
        if (block.empty())
            continue;
        GitWorktreeEntry entry;
        std::size_t line_at = 0;
        while (line_at <= block.size()) {
            auto nl = block.find('\n', line_at);
            auto line = block.substr(line_at, (nl == std::string_view::npos ? block.size() : nl) - line_at);
            line_at = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
            line = gt_trim_ascii_right(line);
            auto n = line.size();
            // No line handled below is shorter than five bytes.
            if (n < 5)
                continue;
            if (n >= 9 && gt_starts(line, "worktree ")) {
                auto path = slash_separators(std::string(trim_unicode_space(line.substr(9))));
                // Trailing slashes go so that the same folder has one spelling, but a path of just
                // "/" is kept.
                while (path.size() > 1 && path.back() == '/')
                    path.pop_back();
                entry.path = std::move(path);
            } else if (gt_starts(line, "HEAD ")) {
                auto head = trim_unicode_space(line.substr(5));
                entry.head = head.empty() ? std::nullopt : std::optional(std::string(head));
            } else if (n >= 7 && gt_starts(line, "branch ")) {
                auto rest = trim_unicode_space(line.substr(7));
                // "refs/heads/feature/x" is shown as "feature/x". A ref outside refs/heads keeps
                // its full name, so it cannot pass for a branch.
                if (rest.size() >= 11 && gt_starts(rest, "refs/heads/"))
                    entry.branch = std::string(rest.substr(11));
                else
                    entry.branch = rest.empty() ? std::nullopt : std::optional(std::string(rest));
            } else if (line == "detached") {
                entry.detached = true;
            } else if (gt_starts(line, "locked")) {
                entry.locked = true;
            } else if (gt_starts(line, "prunable")) {
                entry.prunable = true;
            }
        }
        // A block without a "worktree " line names no folder and is dropped.
        if (entry.path.empty())
            continue;
        // Done after all lines are read, so the result does not depend on the order of "branch"
        // and "detached".
        if (entry.detached)
            entry.branch.reset();
        entries.push_back(std::move(entry));
    }
    // git lists the main work tree first, so the order of the entries must not change before this
    // point.
    if (!entries.empty())
        entries.front().is_main = true;
    return entries;
}

ojson to_json(GitWorktreeEntry const& entry)
{
    ojson out;
    out["path"] = entry.path;
    // Absent values are written as null, so each entry has the same keys.
    out["head"] = entry.head ? ojson(*entry.head) : ojson(nullptr);
    out["branch"] = entry.branch ? ojson(*entry.branch) : ojson(nullptr);
    out["detached"] = entry.detached;
    out["isMain"] = entry.is_main;
    out["locked"] = entry.locked;
    out["prunable"] = entry.prunable;
    return out;
}

std::vector<std::string> prunable_worktree_paths(std::vector<GitWorktreeEntry> const& entries)
{
    // Keeps the order of the entries; the paths are in the form parse_worktree_porcelain gave
    // them.
    std::vector<std::string> out;
    for (auto const& entry : entries)
        if (entry.prunable)
            out.push_back(entry.path);
    return out;
}

// Returns the trimmed name, which is the one to use from then on, or the message for the user. The
// length is counted in bytes, which equals characters for the names accepted here.
std::expected<std::string, std::string> validate_worktree_name(std::string_view input)
{
    auto name = trim_unicode_space(input);
    if (name == "." || name == "..")
        return std::unexpected("invalid worktree name");
    if (name.empty())
        return std::unexpected("worktree name is required");
    if (name.size() > 64)
        return std::unexpected("worktree name too long (max 64)");
    // The explicit length 3 is needed to include the NUL, which would otherwise end the literal.
    // The loop below would refuse these characters as well; this check gives the clearer message.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::unexpected("worktree name must not contain path separators");
    for (char c : name)
        if (!gt_ascii_alnum(c) && c != '.' && c != '_' && c != '-')
            return std::unexpected("worktree name may only contain letters, digits, '.', '_' and '-'");
    // git would read a leading "-" as an option. The empty name was refused above, so front() has
    // a character to read.
    if (name.front() == '-')
        return std::unexpected("worktree name must not start with '-'");
    return std::string(name);
}

// Three outcomes: no value for missing or blank input, the trimmed ref, or a message. It looks at
// the text only and does not ask git whether the ref exists.
std::expected<std::optional<std::string>, std::string> validate_branch_ref(std::optional<std::string_view> input)
{
    if (!input)
        return std::nullopt;
    auto ref = trim_unicode_space(*input);
    if (ref.empty())
        return std::nullopt;
    if (ref.size() > 256)
        return std::unexpected("branch / ref too long");
    if (ref.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return std::unexpected("invalid branch / ref");
    if (ref.front() == '-')
        return std::unexpected("branch / ref must not start with '-'");
    return std::optional(std::string(ref));
}

// Missing or blank input means no age and is not an error. Up to 64 bytes are accepted:
// "2.weeks.ago" passes, while "2 weeks" is refused for its blank.
std::expected<std::optional<std::string>, std::string> validate_max_age(std::optional<std::string_view> input)
{
    if (!input)
        return std::nullopt;
    auto age = trim_unicode_space(*input);
    if (age.empty())
        return std::nullopt;
    if (age.size() >= 65)
        return std::unexpected("max-age too long");
    if (age.front() == '-')
        return std::unexpected("max-age must not start with '-'");
    if (age.find_first_of(std::string_view("\0\n\r ", 4)) != std::string_view::npos)
        return std::unexpected("invalid max-age");
    for (char c : age)
        if (!gt_ascii_alnum(c) && c != '.' && c != '_')
            return std::unexpected("max-age may only contain letters, digits, '.' and '_'");
    return std::optional(std::string(age));
}

std::expected<std::optional<std::string>, std::string> validate_github_repo_slug(std::optional<std::string_view> input)
{
    if (!input)
        return std::nullopt;
    auto slug = trim_unicode_space(*input);
    if (slug.empty())
        return std::nullopt;
    if (slug.front() == '-')
        return std::unexpected("repo must not start with '-'");
    if (slug.size() > 200)
        return std::unexpected("repo too long");
    // Exactly one slash is required: "owner/name" passes, "name" and "a/b/c" do not.
    auto slash = slug.find('/');
    if (slash == std::string_view::npos || slug.find('/', slash + 1) != std::string_view::npos)
        return std::unexpected("repo must be owner/name");
    auto owner = slug.substr(0, slash);
    auto name = slug.substr(slash + 1);
    // Catches "/name" and "owner/", which have their one slash but lack a part.
    if (owner.empty() || name.empty())
        return std::unexpected("repo must be owner/name");
    for (auto part : { owner, name })
        for (char c : part)
            if (!gt_ascii_alnum(c) && c != '-' && c != '.' && c != '_')
                return std::unexpected("repo must be owner/name");
    return std::optional(std::string(owner) + "/" + std::string(name));
}

WorktreeLayout parse_worktree_layout(std::optional<std::string_view> layout)
{
    // Ignores case and outer blanks, so " Sibling " matches. Missing or unknown text falls back to
    // the cli layout instead of failing.
    if (layout && ascii_iequals(trim_unicode_space(*layout), "sibling"))
        return WorktreeLayout::sibling;
    return WorktreeLayout::cli;
}

// Counts the lines that report a removal, real or only announced, ignoring case. A line counts
// once even if several of the words occur in it: "Removing worktrees/x: prunable" adds one.
std::size_t count_pruned_lines(std::string_view text)
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto nl = text.find('\n', at);
        auto piece = trim_unicode_space(text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at));
        at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (piece.empty())
            continue;
        auto lower = ascii_lower(piece);
        if (lower.find("remov") != std::string::npos || lower.find("prun") != std::string::npos
            || (lower.size() > 5 && gt_starts(lower, "would ")))
            ++count;
    }
    return count;
}

bool same_path(std::string_view a, std::string_view b)
{
    auto key_a = path_compare_key(a);
    // An empty key equals nothing, not even another empty one, so two missing paths are not taken
    // for the same folder.
    return !key_a.empty() && key_a == path_compare_key(b);
}

} // namespace pelmor::git
