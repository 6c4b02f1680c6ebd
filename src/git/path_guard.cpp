/*
 * Turns a project root and a file path, both given as text, into a root, a relative path and an
 * absolute path, or refuses them. Both texts are normalised and the root resolved; then an
 * absolute input is resolved and has its root part taken off, while a relative one is rebuilt name
 * by name and joined to the root. Both routes end in the same textual containment test. A small
 * serializer turns the outcome of a file action into JSON.
 */
#include "git/path_guard.hpp"

#include "fs_browser/path_text.hpp"
#include "platform/canonical_path.hpp"
#include "platform/path_rules.hpp"

#include <algorithm>
#include <system_error>

namespace pelmor::git {

namespace {

    // Where "\" does not separate, it is an ordinary character in a name, and changing it would
    // name another file.
    std::string guard_slashes(std::string text)
    {
        if (platform::path_rules().backslash_separates)
            std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    }

    bool guard_is_separator(char c) { return c == '/' || (platform::path_rules().backslash_separates && c == '\\'); }

    // The root as the textual tests see it: "/" separators, no trailing "/".
    std::string guard_root_text(std::filesystem::path const& root)
    {
        auto text = guard_slashes(path_text(root));
        // A root of "/" ends up empty here. The prefix tests still work for it: "/a" has its "/"
        // at index 0, the size of the empty root.
        while (!text.empty() && text.back() == '/')
            text.pop_back();
        return text;
    }

    // The "/" required after the prefix keeps siblings out: for root "/p/app", "/p/app/x" passes
    // and "/p/app2/x" does not. The size test comes first so that the index is in range.
    bool guard_within_text(std::string const& candidate, std::string const& root_text)
    {
        if (candidate == root_text)
            return true;
        return root_text.size() < candidate.size() && candidate.compare(0, root_text.size(), root_text) == 0
            && candidate[root_text.size()] == '/';
    }

    // The rest of `path` after `root`, compared component by component; none when not under it.
    std::optional<std::filesystem::path> guard_rest_under(std::filesystem::path const& path, std::filesystem::path const& root)
    {
        auto p = path.begin();
        for (auto r = root.begin(); r != root.end(); ++r, ++p) {
            if (r->empty())
                continue; // a trailing separator of the root
            if (p == path.end() || *p != *r)
                return std::nullopt;
        }
        // Root "/p" and path "/p/a/b" give "a/b"; equal paths give an empty rest, which the caller
        // refuses.
        std::filesystem::path rest;
        for (; p != path.end(); ++p)
            rest /= *p;
        return rest;
    }

} // namespace

Result<ProjectFilePath> project_relative_path_guard(std::string_view root_text_in, std::string_view path_text_in)
{
    auto r = normalize_input_path(root_text_in);
    auto p = normalize_input_path(path_text_in);
    if (r.empty() || p.empty())
        return fail(Errc::invalid_argument, "empty path");
    std::error_code error;
    if (!std::filesystem::is_directory(r, error))
        return fail(Errc::invalid_argument, "project not a directory");
    // Absolute inputs are resolved as well, so the root has to be in the same form or a link in
    // its own path would make its files look foreign.
    std::filesystem::path root = r;
    if (auto canonical = platform::canonical_path(r))
        root = *canonical;
    auto root_text = guard_root_text(root);

    std::string rel;
    std::filesystem::path candidate;
    std::filesystem::path input(p);
    if (input.is_absolute()) {
        candidate = input;
        if (auto canonical = platform::canonical_path(input))
            candidate = *canonical;
        if (auto rest = guard_rest_under(candidate, root)) {
            rel = guard_slashes(path_text(*rest));
        } else {
            auto candidate_text = guard_slashes(path_text(candidate));
            // Second try, as text. For root "/p/app" and "/p/app/src/a.c", the cut at 6 + 1 leaves
            // "src/a.c" without its leading "/".
            if (root_text.size() < candidate_text.size() && candidate_text.compare(0, root_text.size(), root_text) == 0
                && candidate_text[root_text.size()] == '/')
                rel = candidate_text.substr(root_text.size() + 1);
            else
                return fail(Errc::invalid_argument, "path outside project root");
        }
        if (rel.empty() || rel == ".")
            return fail(Errc::invalid_argument, "not a file path");
        if (rel.find("..") != std::string::npos)
            return fail(Errc::invalid_argument, "path escapes project root");
    } else if (guard_is_separator(p.front())) {
        // On Windows "\x" is not absolute, yet joining it would replace the root's directories
        // instead of going below them.
        return fail(Errc::invalid_argument, "path outside project root");
    } else {
        std::string_view rest = p;
        while (rest.substr(0, 2) == "./" || (platform::path_rules().backslash_separates && rest.substr(0, 2) == ".\\"))
            rest.remove_prefix(2);
        rel = guard_slashes(std::string(rest));
        if (rel.empty() || rel == ".")
            return fail(Errc::invalid_argument, "not a file path");
        std::filesystem::path relative(rel);
        std::string plain;
        for (auto const& part : relative) {
            auto name = part.native();
            if (name == "..")
                return fail(Errc::invalid_argument, "path escapes project root");
            // A rest that is itself rooted, such as "/etc" left from ".//etc", would replace the
            // root when joined to it.
            if (part.has_root_name() || part.has_root_directory() || name == "/")
                return fail(Errc::invalid_argument, "path escapes project root");
            // Empty and "." parts add nothing, so "src/./a.c" becomes "src/a.c" and "src/" becomes
            // "src".
            if (name.empty() || name == ".")
                continue;
            if (!plain.empty())
                plain += '/';
            plain += name;
        }
        if (plain.empty())
            return fail(Errc::invalid_argument, "not a file path");
        rel = plain;
        candidate = root / std::filesystem::path(rel);
    }
    // On the relative route the candidate is joined but not resolved, so this compares names and
    // says nothing of where links lead.
    if (!guard_within_text(guard_slashes(path_text(candidate)), root_text))
        return fail(Errc::invalid_argument, "path outside project root");
    return ProjectFilePath { root, rel, candidate };
}

// Absent values are written as null, so a reply has the same six keys whatever the outcome.
nlohmann::ordered_json to_json(FileActionResult const& result)
{
    nlohmann::ordered_json out;
    out["ok"] = result.ok;
    out["absolutePath"] = result.paths ? nlohmann::ordered_json(path_text(result.paths->absolute_path)) : nullptr;
    out["relativePath"] = result.paths ? nlohmann::ordered_json(result.paths->relative_path) : nullptr;
    out["needsUntrackedConfirm"] = result.needs_untracked_confirm;
    out["reason"] = result.reason ? nlohmann::ordered_json(*result.reason) : nullptr;
    out["action"] = result.action;
    return out;
}

} // namespace pelmor::git
