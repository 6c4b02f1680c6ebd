#pragma once

#include "store/attachment.hpp"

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

// The same test under the name the event dispatch uses.
[[nodiscard]] bool is_local_media_path(std::string_view text);

// The normalised text when it is a media URL or a local media path.
[[nodiscard]] std::optional<std::string> accept_media_link(std::string_view text);

// The first http(s) URL in the text whose lower-cased form contains `needle` (lower case),
// cut at white space, quotes and closing brackets and without trailing ".", ":" or ";".
[[nodiscard]] std::optional<std::string> find_editor_url(std::string_view text, std::string_view needle);

// How a path or URL is stored as an attachment: the normalised link (or the text itself when
// it does not normalise) and its percent-decoded last segment; never a folder.
[[nodiscard]] MessageAttachmentStored location_display_name(std::string_view text);

// The short text about a call (its command or query, or a browser or editor hand-off) and the
// file path or link it points at, exactly as found.
struct ToolCallLink {
    std::optional<std::string> detail;
    std::optional<std::string> link;
};

[[nodiscard]] ToolCallLink tool_call_link(nlohmann::json const& update);

} // namespace pelmor
