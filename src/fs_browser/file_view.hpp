#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the in-app viewer gets for one file: the kind and MIME type its name says, and the
// text when it is shown as text (at most 2 MiB of it), or word that the viewer loads the file
// itself (pictures, media, PDF, office documents), or why there is no preview.
namespace pelmor {

inline constexpr std::uint64_t view_text_limit = 2'097'152;
inline constexpr std::uint64_t office_preview_limit = 41'943'040;

struct FileContentView {
    std::string relative_path;
    std::string name;
    std::string absolute_path;
    std::uint64_t size = 0;
    std::string kind;
    std::string mime;
    std::optional<std::string> text;
    std::optional<std::string> base64;
    bool stream = false;
    bool truncated = false;
    std::optional<std::string> error;
    std::uint64_t mtime_ms = 0;
};

[[nodiscard]] nlohmann::ordered_json to_json(FileContentView const& view);

// The lower-cased text after the last '.' of a file name; "" when there is none (no dot, only
// a leading one, or "..").
[[nodiscard]] std::string file_extension(std::string_view name);

struct ViewKind {
    std::string_view kind;
    std::string_view mime;
};

// The viewer kind and MIME type of an extension ("" included); "office_legacy" for .doc,
// .xls and .ppt, which the reply turns into "binary".
[[nodiscard]] ViewKind view_kind_for_extension(std::string_view extension);

// Reads the existing file at `path` for the viewer. Errors: "stat: …", "open: …", "read: …"
// with the system's text.
[[nodiscard]] Result<FileContentView> read_file_for_view(std::filesystem::path const& path, std::string_view relative);

} // namespace pelmor
