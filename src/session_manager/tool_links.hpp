#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

// Paths and URLs that tool calls name: normalising them, telling media from other files, and
// finding media references in a tool's free output text. Pure functions over text.
namespace pelmor {

// The link form of a text: "//host.tld/…" becomes https, http(s) URLs and drive paths stay,
// absolute paths lose empty segments; anything else, and any text holding "<", ">", "{" or
// "}", is refused.
[[nodiscard]] std::optional<std::string> normalize_tool_link(std::string_view text);

// True when the text ends in an image or video extension (ASCII letters in any case).
[[nodiscard]] bool is_media_path(std::string_view text);

// True when the text ends in a video extension.
[[nodiscard]] bool is_video_path(std::string_view text);

// True when the text normalises to a local media file path: a drive path, or an absolute
// path of at least two segments. URLs never count.
[[nodiscard]] bool is_media_link(std::string_view text);

// The first media reference in a tool's output text: a media URL among its words, then a
// media URL or path inside back quotes, then a media path written out in the text.
[[nodiscard]] std::optional<std::string> scan_media_references(std::string_view text);

// How a path or URL is shown as an attachment.
struct LinkDisplayName {
    std::string path; // The normalised link, or the text itself when it does not normalise.
    std::string name; // The last path segment.
};

[[nodiscard]] LinkDisplayName location_display_name(std::string_view text);

// The short text about a call (its command or query) and the first path or URL it names.
struct ToolCallLink {
    std::optional<std::string> detail;
    std::optional<std::string> target;
};

[[nodiscard]] ToolCallLink tool_call_link(nlohmann::json const& update);

} // namespace pelmor
