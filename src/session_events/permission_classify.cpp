/*
 * Decides whether a tool request can go ahead without asking the user. classify_tool_permission
 * checks in a fixed order: a path outside the working folder, the refusing policies, the allowed
 * scopes, edit tools, and last a single download command. Paths are normalized, have their
 * existing part resolved on disk, and are compared component by component. Commands are read in
 * lower case to recognise the program and in their original case to pull out file names. Nothing
 * is kept between calls, but the answers depend on what is on the disk at that moment.
 */
#include "session_events/permission_classify.hpp"

#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "platform/canonical_path.hpp"
#include "agent/content/agent_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace pelmor {

namespace {

    namespace fs = std::filesystem;

    // apply_patch, create_file and delete_file are the entries that need this list; the others
    // also pass the substring tests in is_edit_tool. Entries must be lower case, since the lookup
    // uses the lowered tool name.
    constexpr std::array<std::string_view, 10> edit_tool_names = { "edit", "write", "strreplace", "apply_patch",
        "str_replace", "create_file", "delete_file", "editnotebook", "notebook_edit", "search_replace" };

    bool is_edit_tool(std::string_view tool_name)
    {
        auto const name = agent_text::unicode_lower(tool_name);
        return std::ranges::find(edit_tool_names, std::string_view(name)) != edit_tool_names.end()
            || name.find("edit") != std::string::npos || name.find("write") != std::string::npos
            || name.find("replace") != std::string::npos;
    }

    bool is_ascii_letter(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    bool is_word_space(char c)
    {
        return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    }

    // True when `base` is a leading run of whole components of `path`.
    bool starts_with_components(fs::path const& path, fs::path const& base)
    {
        // Comparing whole components keeps "/work/app2" from passing as a child of "/work/app",
        // which a plain string prefix would allow. Equal paths count as a match.
        auto p = path.begin();
        for (auto b = base.begin(); b != base.end(); ++b, ++p) {
            if (b->empty())
                continue; // a trailing separator
            if (p == path.end() || *p != *b)
                return false;
        }
        return true;
    }

    bool has_dot_dot(fs::path const& path)
    {
        return std::ranges::any_of(path, [](fs::path const& part) { return part == ".."; });
    }

    // The short-option clusters of a command: the letters right after each "-" that is not
    // followed by another "-", with the offset just past each cluster.
    template<typename F>
    void for_each_option_cluster(std::string_view command, F&& visit)
    {
        for (std::size_t at = 0; at < command.size(); ++at) {
            if (command[at] != '-' || at + 1 >= command.size() || command[at + 1] == '-')
                continue;
            auto end = at + 1;
            while (end < command.size() && is_ascii_letter(command[end]))
                ++end;
            visit(command.substr(at + 1, end - at - 1), end);
            at = end - 1;
        }
    }

    bool is_download(std::string_view lowered)
    {
        // Plain curl prints to standard output, so it counts only with an output option, while
        // wget and aria2 write files by default. In lowered text "-O" and "-o" both show up as an
        // "o".
        bool const curl = command_invokes(lowered, "curl");
        if (curl
            && (lowered.find("--output") != std::string_view::npos
                || lowered.find("--remote-name") != std::string_view::npos))
            return true;
        if (curl) {
            bool output_option = false;
            for_each_option_cluster(lowered, [&](std::string_view cluster, std::size_t) {
                if (cluster.find('o') != std::string_view::npos)
                    output_option = true;
            });
            if (output_option)
                return true;
        }
        return command_invokes(lowered, "wget") || command_invokes(lowered, "aria2c")
            || command_invokes(lowered, "aria2");
    }

    std::vector<std::string> download_targets(std::string_view command)
    {
        std::vector<std::string> targets;
        auto const add = [&](std::optional<std::string> word) {
            if (word)
                targets.push_back(std::move(*word));
        };
        std::size_t at = 0;
        while (at < command.size()) {
            auto const rest = command.substr(at);
            // Nine characters cover "--output=" and eight the bare option, so `at` lands where the
            // value begins. The bare form needs a space after it, or a longer option such as
            // "--output-dir" would be taken for it.
            if (rest.starts_with("--output=")) {
                at += 9;
                add(next_shell_word(command, at));
                continue;
            }
            if (rest.starts_with("--output") && rest.size() > 8 && is_word_space(rest[8])) {
                at += 8;
                add(next_shell_word(command, at));
                continue;
            }
            // For "-sSLo out.zip" the cluster is "sSLo" with the "o" last, so the next word,
            // "out.zip", is the target. For "-o/tmp/x" the cluster stops at the slash and the same
            // call returns "/tmp/x".
            if (rest[0] == '-' && rest.size() > 1 && rest[1] != '-') {
                auto end = at + 1;
                while (end < command.size() && is_ascii_letter(command[end]))
                    ++end;
                auto const cluster = command.substr(at + 1, end - at - 1);
                at = end;
                auto const o = cluster.find('o');
                if (o == std::string_view::npos)
                    continue;
                if (o + 1 < cluster.size())
                    targets.emplace_back(cluster.substr(o + 1));
                else
                    add(next_shell_word(command, at));
                continue;
            }
            ++at;
        }
        return targets;
    }

    bool target_inside(fs::path const& working_folder, std::string const& target)
    {
        if (!path_escapes_root(working_folder, target))
            return true;
        auto const normal_target = normalize_path_lexically(target);
        if (starts_with_components(normal_target, normalize_path_lexically(working_folder)))
            return true;
        auto canonical = platform::canonical_path(working_folder);
        return canonical && starts_with_components(normal_target, normalize_path_lexically(*canonical));
    }

    // The path with its deepest existing ancestor resolved through the file system and the
    // rest appended: a file not written yet under a linked folder is judged where the link
    // leads, not where its name suggests.
    fs::path resolve_existing_prefix(fs::path const& path)
    {
        std::error_code error;
        auto existing = path;
        fs::path rest;
        // Climbs until something exists, collecting the stripped names in `rest`. If "/w/link"
        // leads to "/data", then "/w/link/new.txt" stops at "/w/link" with rest "new.txt" and
        // becomes "/data/new.txt".
        while (!existing.empty() && !fs::exists(existing, error)) {
            // The root is its own parent, so without this exit a missing root would loop forever.
            if (existing == existing.root_path())
                return path;
            rest = rest.empty() ? existing.filename() : existing.filename() / rest;
            existing = existing.parent_path();
        }
        auto canonical = platform::canonical_path(existing);
        if (!canonical)
            return path;
        return normalize_path_lexically(rest.empty() ? *canonical : *canonical / rest);
    }

} // namespace

// The kept parts act as a stack: ".." pops the last name, so "/a/./b/../c" becomes "/a/c" and
// "/../a" becomes "/a". Without a root directory, leading ".." parts have nothing to cancel and
// stay, as in "../a".
fs::path normalize_path_lexically(fs::path const& path)
{
    fs::path out = path.root_path();
    std::vector<fs::path> parts;
    for (auto const& part : path.relative_path()) {
        if (part.empty() || part == ".")
            continue;
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else if (part == ".." && path.has_root_directory())
            continue; // nothing lies above the root
        else
            parts.push_back(part);
    }
    for (auto const& part : parts)
        out /= part;
    return out;
}

bool path_escapes_root(fs::path const& working_folder, std::string_view path)
{
    auto const trimmed = trim_unicode_space(path);
    if (trimmed.empty() || trimmed == "*" || trimmed.find_first_of("/\\") == std::string_view::npos)
        return false;
    auto const canonical_root = platform::canonical_path(working_folder);
    // A folder that can't be resolved gives no base to compare with, so the path counts as
    // outside.
    if (!canonical_root)
        return true;
    auto const root = normalize_path_lexically(*canonical_root);
    fs::path const given(trimmed);
    auto const full = given.is_absolute() ? given : root / given;
    // The root is canonical, so the path must be resolved as well: under a linked working folder
    // the two would otherwise share no leading components.
    auto const resolved = resolve_existing_prefix(normalize_path_lexically(full));
    if (has_dot_dot(resolved))
        return true;
    return !starts_with_components(resolved, root);
}

// Splits at white space and the shell characters & ( ) ; | and compares the last path component of
// each word, so "/usr/bin/curl" and "./curl" both match "curl". A word matches in whatever
// position it stands, arguments included. The comparison is exact, hence the need for lowered
// text.
bool command_invokes(std::string_view command, std::string_view program)
{
    std::string word;
    auto const matches = [&] {
        std::string_view view(word);
        while (!view.empty() && (view.front() == '.' || view.front() == '/' || view.front() == '\\'))
            view.remove_prefix(1);
        if (auto const slash = view.rfind('/'); slash != std::string_view::npos)
            view.remove_prefix(slash + 1);
        return view == program;
    };
    for (std::size_t at = 0; at < command.size();) {
        auto const start = at;
        auto const c = decode_utf8_at(command, at);
        bool const separator = is_unicode_space(c) || c == U'&' || c == U'(' || c == U')' || c == U';' || c == U'|';
        if (!separator) {
            word.append(command, start, at - start);
            continue;
        }
        if (!word.empty() && matches())
            return true;
        word.clear();
    }
    return !word.empty() && matches();
}

std::optional<std::string> next_shell_word(std::string_view text, std::size_t& at)
{
    while (at < text.size() && is_word_space(text[at]))
        ++at;
    if (at >= text.size())
        return std::nullopt;
    std::string_view word;
    if (text[at] == '"' || text[at] == '\'') {
        // An unclosed quote runs to the end of the text. After a closed one `at` moves past the
        // quote mark, so the next read does not start on it.
        auto const close = text.find(text[at], at + 1);
        auto const end = close == std::string_view::npos ? text.size() : close;
        word = text.substr(at + 1, end - at - 1);
        at = close == std::string_view::npos ? text.size() : close + 1;
    } else {
        auto end = at;
        while (end < text.size() && !is_word_space(text[end]))
            ++end;
        word = text.substr(at, end - at);
        at = end;
    }
    auto const trimmed = trim_unicode_space(word);
    if (trimmed.empty() || trimmed == "-")
        return std::nullopt;
    return std::string(trimmed);
}

bool classify_tool_permission(ToolPermissionRequest const& request)
{
    bool const always = request.policy == PermissionPolicy::always_approve;
    // This comes before the allowed scopes so that a scope the user allowed can't approve a file
    // outside the folder. A path with no working folder to measure it against is treated the same
    // way.
    if (!request.path.empty()
        && (!request.working_folder || path_escapes_root(fs::path(*request.working_folder), request.path)))
        return always;
    // Standing before the scopes and the edit rule, these two policies refuse even a key the user
    // has allowed.
    if (request.policy == PermissionPolicy::dont_ask || request.policy == PermissionPolicy::deny)
        return false;
    if (request.allowed_scopes && request.allowed_scopes->contains(std::string(request.scope_key)))
        return true;
    if (request.policy == PermissionPolicy::accept_edits && is_edit_tool(request.tool_name))
        return true;

    auto const lowered = agent_text::unicode_lower(request.command);
    // Chaining, piping, redirection or substitution leaves the decision to the policy, since a
    // second command could do more than download. Quoting is ignored, so a quoted URL with "&" in
    // its query is not single either.
    bool const single
        = lowered.find_first_of(";&|\n\r`<>") == std::string::npos && lowered.find("$(") == std::string::npos;
    if (trim_unicode_space(lowered).empty() || !single || !is_download(lowered))
        return always;
    if (!request.working_folder)
        return always;
    fs::path const folder(*request.working_folder);
    // Targets come from the command as typed, because lowering would change the file names. One
    // target outside is enough to fall back on the policy.
    for (auto const& target : download_targets(request.command))
        if (!target_inside(folder, target))
            return always;
    return true;
}

} // namespace pelmor
