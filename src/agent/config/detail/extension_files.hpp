#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

// Small pieces shared by the files of agent rules, custom agents, workflows and skills.
namespace pelmor::extension_files {

// A path as text for the page, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::filesystem::path const& path);

// Whether the path has a ".." component, or begins with a "." component.
[[nodiscard]] bool has_traversal(std::filesystem::path const& path);

// Whether a project path the page sent can be used: no NUL and no ".." component.
[[nodiscard]] bool is_plain_project_path(std::string_view trimmed);

enum class TextWrite {
    created, // a new file
    replaced, // an existing file replaced whole
    left_alone, // something is at the name and `replace` was off
};

// Writes a new file `path` with `text`, created exclusively; with `replace`, an existing file
// is replaced whole through a unique temporary name beside it. Never truncates in place and
// never follows a link at the name; a failed write leaves no partial file. Errors: the
// system's text.
[[nodiscard]] Result<TextWrite> write_or_replace_text(std::filesystem::path const& path, std::string_view text, bool replace);

// A name beside `target` for a temporary file: "." + file name + marker + process id + a
// random part, so two writers never share one.
[[nodiscard]] std::filesystem::path unique_temp_beside(std::filesystem::path const& target, std::string_view marker);

} // namespace pelmor::extension_files
