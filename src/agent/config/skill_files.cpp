/*
 * Turns names and paths coming from a caller into SKILL.md files inside a fixed list of roots, and
 * creates, reads, saves and scans them. Read and save take the same path: the request is resolved
 * to a SKILL.md path, the guard checks it against the roots, and later steps use only the path the
 * guard returns. Creation builds its path from a sanitised name and a scope, then passes the same
 * guard. Saving relies on the modification time handed out by an earlier read or save to notice
 * changes made in between. The scan works apart from the guard: it walks one root and reads just
 * the start of each skill file. No state is kept between calls.
 */
#include "agent/config/skill_files.hpp"

#include "agent/config/detail/extension_files.hpp"
#include "core/atomic_writer.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/settings/settings.hpp"
#include "fs_browser/project_paths.hpp"
#include "platform/canonical_path.hpp"
#include "platform/exclusive_file.hpp"
#include "platform/file_read.hpp"

#include <algorithm>

namespace pelmor {

namespace fs = std::filesystem;
using SkillFilesJson = nlohmann::ordered_json;
using extension_files::path_text;

namespace {

    // Both bounds are inclusive and apply to the sanitised name, which is ASCII, so bytes and
    // characters are the same count.
    constexpr std::size_t skill_name_min = 2;
    constexpr std::size_t skill_name_max = 64;
    constexpr std::size_t skill_description_max_bytes = 2000;
    constexpr std::string_view skill_log_target = "pelmor_gui_lib::skill_edit";

    // A blank project counts as no project. Otherwise an empty path joined with ".dovu" would give
    // a root relative to the current directory.
    std::optional<std::string> trimmed_skill_project(std::optional<std::string_view> project)
    {
        if (!project)
            return std::nullopt;
        auto t = std::string(trim_unicode_space(*project));
        return t.empty() ? std::nullopt : std::optional(t);
    }

    // The canonical form when the item exists, else the path as given.
    fs::path canonical_or_given(fs::path const& path)
    {
        auto real = platform::canonical_path(path);
        return real ? *real : path;
    }

    // `canonical` resolves the candidates only. A caller that passes true must hand in a `root`
    // that is already resolved, or the two sides are compared in different forms.
    bool root_is_known(fs::path const& root, std::vector<fs::path> const& roots, bool canonical)
    {
        return std::any_of(roots.begin(), roots.end(),
            [&](fs::path const& candidate) { return skill_paths_equal(root, canonical ? canonical_or_given(candidate) : candidate); });
    }

    // Only the end is trimmed, so the indentation of a Markdown list or code block in a
    // description survives.
    std::string_view trim_skill_line_end(std::string_view text)
    {
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
            text.remove_suffix(1);
        return text;
    }

    // Makes the heading of a new skill: "code-review" becomes "Code Review". Empty pieces are
    // skipped, so doubled or outer hyphens add no spaces, and a name of hyphens alone comes back
    // unchanged.
    std::string skill_title(std::string_view name)
    {
        std::string title;
        std::size_t start = 0;
        // `start` may equal the size after a trailing hyphen; substr then gives an empty piece,
        // which is still in range.
        while (start <= name.size()) {
            auto end = name.find('-', start);
            auto piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!piece.empty()) {
                if (!title.empty())
                    title.push_back(' ');
                // Sanitised names are lower-case ASCII.
                title.push_back(piece.front() >= 'a' && piece.front() <= 'z' ? static_cast<char>(piece.front() - 32) : piece.front());
                title.append(piece.substr(1));
            }
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        return title.empty() ? std::string(name) : title;
    }

    // The regular file behind `path` (links followed), or nothing.
    bool is_skill_regular_file(fs::path const& path)
    {
        // The error code overload keeps a missing or unreadable path from throwing; both simply
        // give false.
        std::error_code ec;
        return fs::is_regular_file(fs::status(path, ec)) && !ec;
    }

} // namespace

std::vector<fs::path> skill_root_candidates(std::optional<std::string_view> project_path)
{
    std::vector<fs::path> roots;
    // Duplicates are dropped by exact path comparison, and the first occurrence keeps its place in
    // the order.
    auto add = [&](fs::path root) {
        if (std::none_of(roots.begin(), roots.end(), [&](auto const& r) { return r == root; }))
            roots.push_back(std::move(root));
    };
    auto home = user_home_dir();
    add(home / ".dovu" / "skills");
    add(home / ".pelmor" / "skills");
    add(app_home_dir() / "agent-home" / "skills");
    if (auto project = trimmed_skill_project(project_path)) {
        add(fs::path(*project) / ".dovu" / "skills");
        add(fs::path(*project) / ".pelmor" / "skills");
    }
    return roots;
}

std::vector<std::string> list_skill_roots(std::optional<std::string_view> project_path)
{
    std::vector<std::string> out;
    for (auto const& root : skill_root_candidates(project_path))
        out.push_back(path_text(root));
    return out;
}

// Works in passes: trim, map and filter characters, fold hyphen runs, strip outer hyphens, then
// check the length. " My_Cool  Skill! " becomes "my-cool--skill" and then "my-cool-skill".
Result<std::string> sanitize_skill_name(std::string_view requested)
{
    auto trimmed = trim_unicode_space(requested);
    if (trimmed.empty())
        return fail("skill name is required");
    std::string name;
    for (char c : trimmed) {
        char lower = ascii_lower_char(c);
        if (lower == '_' || lower == ' ')
            lower = '-';
        // Other characters are dropped rather than replaced, so "a.b" gives "ab". Dots and path
        // separators cannot survive, which keeps the result a single folder name.
        if (lower == '-' || (lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'z'))
            name.push_back(lower);
    }
    std::string folded;
    for (char c : name)
        if (!(c == '-' && !folded.empty() && folded.back() == '-'))
            folded.push_back(c);
    auto first = folded.find_first_not_of('-');
    // After folding, at most one hyphen is left at each end. For "-ab-" first is 1 and last is 2,
    // so two characters are kept; a lone "-" becomes empty and fails the length check.
    folded = first == std::string::npos ? std::string() : folded.substr(first, folded.find_last_not_of('-') - first + 1);
    if (folded.size() < skill_name_min)
        return fail("skill name too short (min " + std::to_string(skill_name_min) + " characters after sanitize)");
    if (folded.size() > skill_name_max)
        return fail("skill name too long (max " + std::to_string(skill_name_max) + " characters)");
    // Tested on the final form, so "Bundled" and "_bundled_" are refused too. The guard refuses
    // the same folder name.
    if (folded == "bundled")
        return fail("skill name is reserved");
    return folded;
}

// Both separator styles count as the same and ASCII case is ignored: "C:\Skills" equals
// "c:/skills". Letters outside ASCII must match exactly.
bool skill_paths_equal(fs::path const& a, fs::path const& b)
{
    if (a == b)
        return true;
    auto ta = a.string(), tb = b.string();
    std::replace(ta.begin(), ta.end(), '\\', '/');
    std::replace(tb.begin(), tb.end(), '\\', '/');
    return ta.size() == tb.size() && ascii_iequals(ta, tb);
}

// Works on the text alone and does not look at the disk. "x/skill.md" keeps its spelling, while
// "x/notes" and "x/notes/" both become "x/notes/SKILL.md".
Result<fs::path> resolve_skill_md_path(std::string_view requested)
{
    auto trimmed = std::string(trim_unicode_space(requested));
    if (trimmed.empty())
        return fail("empty path");
    // System calls end a path at the first NUL, so the path checked and the path opened could
    // otherwise differ.
    if (trimmed.find('\0') != std::string::npos)
        return fail("invalid path");
    fs::path path(trimmed);
    if (extension_files::has_traversal(path))
        return fail("path not allowed: traversal");
    auto last = path.filename();
    if (last.empty()) // a trailing separator: the folder itself
        path = path.parent_path();
    if (ascii_iequals(path.filename().string(), "skill.md"))
        return path;
    return path / "SKILL.md";
}

// Checks twice: first the path as written, then the path with links resolved. The name checks come
// first, so a path outside the roots is refused before the disk is asked about it.
Result<fs::path> check_skill_path(fs::path const& path, std::vector<fs::path> const& roots)
{
    if (extension_files::has_traversal(path))
        return fail("path not allowed: traversal");
    auto file_name = path.filename().string();
    if (!is_valid_utf8(file_name) || !ascii_iequals(file_name, "skill.md"))
        return fail("path not allowed: only SKILL.md may be edited");
    auto folder = path.parent_path();
    if (folder.empty())
        return fail("path not allowed: missing skill directory");
    auto folder_name = folder.filename().string();
    if (folder_name.empty() || folder_name == "." || folder_name == ".." || !is_valid_utf8(folder_name))
        return fail("path not allowed: invalid skill name");
    if (ascii_iequals(folder_name, "bundled"))
        return fail("path not allowed: bundled skills are read-only");
    auto root = folder.parent_path();
    if (root.empty())
        return fail("path not allowed: outside skills root");
    if (!root_is_known(root, roots, false)) {
        logging::logger(skill_log_target)->warn("skill_edit: denied path outside allowlisted skills roots path={}", path_text(path));
        return fail("path not allowed: outside known skills roots");
    }
    std::error_code ec;
    // The link itself is examined, not its target. A link whose target is gone therefore counts as
    // existing and goes to the branch that resolves the file, instead of passing as a file still
    // to be created.
    auto own = fs::symlink_status(path, ec);
    // The checks below see through links: the real skill folder must lie directly in a real
    // root, whether the file exists yet or not.
    fs::path real;
    if (!ec && fs::exists(own)) {
        auto canonical = platform::canonical_path(path);
        if (!canonical)
            return fail("path not found: " + canonical.error().message);
        real = *canonical;
    } else if (fs::exists(fs::symlink_status(folder, ec))) {
        auto canonical = platform::canonical_path(folder);
        if (!canonical)
            return fail("path not found: " + canonical.error().message);
        // Only the part that exists can be resolved; the file name is put back as requested. The
        // next branch does the same with the folder name as well.
        real = *canonical / path.filename();
    } else if (fs::exists(fs::symlink_status(root, ec))) {
        auto canonical = platform::canonical_path(root);
        if (!canonical)
            return fail("path not found: " + canonical.error().message);
        real = *canonical / folder.filename() / path.filename();
    } else {
        // File, folder and root are all absent, so the path that passed the name checks is
        // returned unresolved.
        return path;
    }
    auto real_folder = real.parent_path();
    if (real_folder.empty())
        return fail("path not allowed: missing skill directory");
    // A folder with a harmless name may be a link to a bundled one, so the resolved name is tested
    // again.
    if (ascii_iequals(real_folder.filename().string(), "bundled"))
        return fail("path not allowed: bundled skills are read-only");
    auto real_root = real_folder.parent_path();
    if (real_root.empty())
        return fail("path not allowed: outside skills root");
    // The candidates are resolved here too, because a root may itself lie behind a link. If
    // ~/.dovu points to /data/d, the real root is /data/d/skills, which equals only the resolved
    // form of ~/.dovu/skills.
    if (!root_is_known(real_root, roots, true))
        return fail("path not allowed: outside known skills roots");
    return real;
}

// The result has LF line ends, no blanks at line ends, at most one blank line in a row and at most
// 2000 bytes. Blank input gives an empty string, which the template replaces with prompts.
std::string normalize_skill_text(std::string_view text)
{
    std::string unix_text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped here. A lone CR stays unless it ends a line,
        // where the line trimming takes it.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        unix_text.push_back(text[i]);
    }
    auto trimmed = trim_unicode_space(unix_text);
    if (trimmed.empty())
        return {};
    std::string joined;
    std::size_t start = 0;
    while (true) {
        auto end = trimmed.find('\n', start);
        auto line = trimmed.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Lines are trimmed before newlines are folded, so a line of spaces counts as blank: "a\n
        // \n\nb" becomes "a\n\n\nb" and then "a\n\nb".
        joined.append(trim_skill_line_end(line));
        if (end == std::string_view::npos)
            break;
        joined.push_back('\n');
        start = end + 1;
    }
    std::string folded;
    for (char c : joined) {
        if (c == '\n' && folded.size() >= 2 && folded[folded.size() - 1] == '\n' && folded[folded.size() - 2] == '\n')
            continue;
        folded.push_back(c);
    }
    // The limit comes last because the earlier steps shorten the text. The cut can land after a
    // space or newline, so the end is trimmed once more.
    if (folded.size() > skill_description_max_bytes)
        folded = std::string(trim_skill_line_end(first_bytes(folded, skill_description_max_bytes)));
    return folded;
}

// A name that cannot be sanitised is used as given. create_skill_file passes a sanitised name,
// which sanitising again leaves unchanged.
std::string build_skill_template(std::string_view requested_name, std::string_view description)
{
    auto sanitized = sanitize_skill_name(requested_name);
    std::string name = sanitized ? *sanitized : std::string(requested_name);
    auto normalized = normalize_skill_text(description);
    std::string front;
    if (normalized.empty()) {
        front = "Describe what this skill does and when to use it (include trigger phrases).";
    } else {
        // The front matter gets the description with its spaces collapsed, since
        // parse_skill_front_matter reads a value from one line. The body below keeps the line
        // breaks.
        for (char c : collapse_unicode_spaces(normalized)) {
            if (c == '"')
                front.push_back('\\');
            front.push_back(c);
        }
    }
    auto body = normalized.empty() ? std::string("Describe the workflow this skill should automate.") : normalized;
    std::string text;
    text += "---\nname: " + name + "\ndescription: " + front + "\n---\n\n# " + skill_title(name) + "\n\n";
    text += body + "\n\n## Steps\n\n";
    text += "1. Clarify the goal with the user if anything is ambiguous.\n";
    text += "2. Perform the task following the instructions above.\n";
    text += "3. Summarize what you did and any follow-ups.\n";
    return text;
}

// An existing skill is a success with `created` false, not an error, and its content is left
// alone. Nothing is written to disk until the name, scope, root and guard checks have passed.
Result<SkillFilesJson> create_skill_file(SkillCreateRequest const& request)
{
    auto name = sanitize_skill_name(request.name);
    if (!name)
        return std::unexpected(name.error());
    // A missing scope and a blank one both mean "user"; case and outer spaces do not matter.
    auto scope = ascii_lower(trim_unicode_space(request.scope.value_or("user")));
    if (scope.empty())
        scope = "user";
    fs::path root;
    if (scope == "user" || scope == "global") {
        root = agent_home_dir(load_app_settings().session_data_mode) / "skills";
    } else if (scope == "project") {
        auto project = trimmed_skill_project(request.project_path);
        if (!project)
            return fail("project scope requires an active project path");
        if (!extension_files::is_plain_project_path(*project) || extension_files::has_traversal(fs::path(*project)))
            return fail("invalid project path");
        root = fs::path(*project) / ".dovu" / "skills";
    } else {
        return fail("invalid skill scope '" + scope + "' (expected user or project)");
    }
    auto candidates = skill_root_candidates(request.project_path);
    // The user root depends on the session data mode and is worked out separately from the
    // candidates, so it has to be matched against them before use.
    if (!root_is_known(root, candidates, false)) {
        logging::logger(skill_log_target)->warn("skill_create: root not in allowlisted skills roots root={}", path_text(root));
        return fail("path not allowed: outside known skills roots");
    }
    auto folder = root / *name;
    if (extension_files::has_traversal(folder))
        return fail("path not allowed: traversal");
    // The guard may return a different path when links are involved. The steps below use that one,
    // while `root` in the answer stays as it was chosen.
    auto checked = check_skill_path(folder / "SKILL.md", candidates);
    if (!checked)
        return std::unexpected(checked.error());
    auto answer = [&](bool created) {
        return SkillFilesJson { { "path", path_text(*checked) }, { "name", *name }, { "root", path_text(root) }, { "created", created },
            { "alreadyExisted", !created } };
    };
    if (is_skill_regular_file(*checked))
        return answer(false);
    std::error_code ec;
    // Folders that are already there are no error, so this also covers a skill folder that has no
    // SKILL.md yet.
    fs::create_directories(checked->parent_path(), ec);
    if (ec)
        return fail("create skill directory: " + ec.message());
    auto text = build_skill_template(*name, request.description);
    if (text.size() > skill_file_max_bytes)
        return fail("template too large (max " + std::to_string(skill_file_max_bytes) + " bytes)");
    // Created exclusively: a SKILL.md (or a link) that appears meanwhile is left as it is, and
    // a failed write leaves no partial file.
    auto written = platform::write_new_file_exclusive(*checked, text);
    if (!written)
        return fail("create SKILL.md: " + written.error().message);
    // Settles the race with the earlier existence check: a file that turned up in between gives
    // the same answer as one found at the start.
    if (!*written)
        return answer(false);
    // Sets mode 0644 exactly, whatever the umask left. `ec` is not examined afterwards, so the
    // skill counts as created even if the mode could not be set.
    fs::permissions(*checked, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
        fs::perm_options::replace, ec);
    return answer(true);
}

Result<SkillFilesJson> read_skill_file(std::string_view requested, std::optional<std::string_view> project_path)
{
    auto resolved = resolve_skill_md_path(requested);
    if (!resolved)
        return std::unexpected(resolved.error());
    auto path = check_skill_path(*resolved, skill_root_candidates(project_path));
    if (!path)
        return std::unexpected(path.error());
    if (!is_skill_regular_file(*path))
        return fail("not a file: " + path_text(*path));
    // The guard has normally resolved links already, so one found at this point appeared later and
    // is refused.
    auto file = platform::ReadableFile::open(*path, platform::LinkRule::refuse);
    if (!file) {
        if (file.error().fault == platform::ReadFault::not_a_file)
            return fail("not a file: " + path_text(*path));
        return fail("stat: " + file.error().text);
    }
    auto size = file->current_size();
    if (!size)
        return fail("stat: " + size.error().text);
    if (*size > skill_file_max_bytes)
        return fail("file too large to edit in-app (max " + std::to_string(skill_file_max_bytes) + " bytes)");
    // The cap is given again because the file may have grown since its size was taken; both cases
    // report the same error.
    auto content = file->read_all(skill_file_max_bytes);
    if (!content) {
        if (content.error().fault == platform::ReadFault::too_large)
            return fail("file too large to edit in-app (max " + std::to_string(skill_file_max_bytes) + " bytes)");
        return fail("read: " + content.error().text);
    }
    // The content goes into a JSON string, and the JSON library by default throws when it
    // serialises invalid UTF-8.
    if (!is_valid_utf8(*content))
        return fail("read: stream did not contain valid UTF-8");
    // Taken before the content is moved into the answer; the initialisers run in order, so asking
    // for the size there would read a moved-from string.
    auto content_size = static_cast<std::uint64_t>(content->size());
    // `mtimeMs` is the value to pass back to write_skill_file as `expected`. `truncated` is false
    // in every answer, because a file over the limit fails instead of being cut.
    return SkillFilesJson { { "path", path_text(*path) }, { "name", path_text(path->parent_path().filename()) }, { "content", std::move(*content) },
        { "size", content_size }, { "mtimeMs", file_mtime_ms(*path) }, { "truncated", false } };
}

// Saves over an existing file only; new skills go through create_skill_file.
Result<SkillFilesJson> write_skill_file(std::string_view requested, std::string_view content, std::optional<std::uint64_t> expected,
    std::optional<std::string_view> project_path)
{
    auto resolved = resolve_skill_md_path(requested);
    if (!resolved)
        return std::unexpected(resolved.error());
    auto target = check_skill_path(*resolved, skill_root_candidates(project_path));
    if (!target)
        return std::unexpected(target.error());
    std::error_code ec;
    // Looks at the entry itself, so a link at the target is refused rather than replaced.
    if (!fs::is_regular_file(fs::symlink_status(*target, ec)))
        return fail("not a file: " + path_text(*target));
    if (content.size() > skill_file_max_bytes)
        return fail("file too large to save in-app (max " + std::to_string(skill_file_max_bytes) + " bytes)");
    // A zero on either side means the time is not known and skips the comparison, as does a
    // missing `expected`. With 1700 expected and 1800 on disk the save stops before anything is
    // written.
    if (expected && *expected != 0) {
        auto current = file_mtime_ms(*target);
        if (current != 0 && current != *expected)
            return fail("CONFLICT: file changed on disk (mtime " + std::to_string(current) + ", expected " + std::to_string(*expected) + ")");
    }
    // The temporary file sits beside the target and so on the same file system, which a
    // replacement by rename needs.
    auto saved = replace_file_keeping_mode(*target, extension_files::unique_temp_beside(*target, ".dovu-skill-save-"), content);
    if (!saved)
        return std::unexpected(saved.error());
    // Size and time are read back from disk, so the returned `mtimeMs` can serve as `expected` for
    // the next save.
    auto size = fs::file_size(*target, ec);
    if (ec)
        return fail("stat after write: " + ec.message());
    return SkillFilesJson { { "path", path_text(*target) }, { "size", static_cast<std::uint64_t>(size) }, { "mtimeMs", file_mtime_ms(*target) } };
}

// A line scanner for flat `key: value` pairs, not a YAML parser. Without "---" on the first line
// the defaults are returned; without a closing one, lines are read to the end of the window.
// Indentation is ignored, and a repeated key overwrites the earlier value.
SkillFrontMatter parse_skill_front_matter(std::string_view bytes)
{
    SkillFrontMatter out;
    // The window can end in the middle of a character, so the bytes are converted leniently
    // instead of being rejected.
    auto text = utf8_lossy(bytes.substr(0, std::min(bytes.size(), skill_front_matter_window)));
    std::string_view view(text);
    // A byte order mark left in place would make the first line differ from "---" and hide the
    // whole block.
    while (view.starts_with("\xEF\xBB\xBF"))
        view.remove_prefix(3);
    std::size_t start = 0;
    bool first = true;
    while (start <= view.size()) {
        auto end = view.find('\n', start);
        auto raw = view.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (raw.ends_with('\r') && end != std::string_view::npos)
            raw.remove_suffix(1);
        auto line = trim_unicode_space(raw);
        if (first) {
            if (line != "---")
                return out;
            first = false;
        } else if (line == "---") {
            break;
        } else if (!line.empty() && line.front() != '#') {
            // The first colon splits the line, so "description: Use when: asked" keeps "Use when:
            // asked" as its value.
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                auto key = ascii_lower(trim_unicode_space(line.substr(0, colon)));
                auto value = trim_unicode_space(line.substr(colon + 1));
                // The length check stops a single quote character from counting as both the
                // opening and the closing one.
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                    value = value.substr(1, value.size() - 2);
                // An empty name is ignored, which lets the scan fall back to the folder name; an
                // empty description is stored as empty.
                if (key == "name" && !value.empty())
                    out.name = std::string(value);
                else if (key == "description")
                    out.description = std::string(value);
                else if (key == "userinvocable" || key == "user-invocable" || key == "user_invocable") {
                    auto word = ascii_lower(trim_unicode_space(value));
                    // Only these four words switch it off, in any case: "No" gives false, while an
                    // empty or unknown value gives true.
                    out.user_invocable = !(word == "false" || word == "0" || word == "no" || word == "off");
                }
            }
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

// `budget` belongs to the caller and can be shared across several roots. Only a listed skill uses
// it up; skipped entries cost nothing. A root that cannot be opened gives an empty list.
std::vector<SkillEntry> read_skill_front_matter(fs::path const& root, std::string const& label, std::size_t& budget)
{
    std::vector<SkillEntry> found;
    if (budget == 0)
        return found;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec)
        return found;
    // One buffer serves all the files. The byte count from each read limits what is parsed, so the
    // remains of a longer earlier file are not seen.
    std::string head(skill_front_matter_window, '\0');
    for (fs::directory_iterator end; it != end && budget > 0; it.increment(ec)) {
        if (ec)
            break;
        std::error_code kind_ec;
        // The status follows links, so a linked skill folder is listed. Its own error code lets
        // one unreadable entry be skipped without ending the scan.
        if (!fs::is_directory(it->status(kind_ec)) || kind_ec)
            continue;
        auto folder_name = it->path().filename().string();
        if (!is_valid_utf8(folder_name))
            continue;
        auto trimmed = trim_unicode_space(folder_name);
        if (trimmed.empty() || trimmed.front() == '.')
            continue;
        auto file = it->path() / "SKILL.md";
        // The upper-case spelling wins when both files exist; the lower-case one is only a
        // fallback.
        if (!is_skill_regular_file(file)) {
            file = it->path() / "skill.md";
            if (!is_skill_regular_file(file))
                continue;
        }
        // If opening or reading fails the defaults stay, so the skill is still listed, under its
        // folder name and without a description.
        SkillFrontMatter front;
        // Regular files only, and only the window the front matter may use.
        if (auto opened = platform::ReadableFile::open(file)) {
            if (auto got = opened->read_at(0, head.data(), head.size()))
                front = parse_skill_front_matter(std::string_view(head.data(), *got));
        }
        auto name = front.name ? std::string(trim_unicode_space(*front.name)) : std::string();
        found.push_back(SkillEntry {
            .name = name.empty() ? std::string(trimmed) : name,
            .description = front.description.value_or(""),
            .source = label,
            .path = path_text(file),
            .user_invocable = front.user_invocable,
        });
        --budget;
    }
    return found;
}

} // namespace pelmor
