#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The small checks that every way of reading local media shares: which page origins may read
// it, whether a path lies inside the allowed roots, which remote hosts count as media hosts,
// the content types, and the rules of the Range header and of the scheme's encoded paths.
namespace pelmor::media {

// A reply part never exceeds 2 MiB; a whole reply never exceeds 40 MiB.
inline constexpr std::uint64_t part_cap = 2'097'152;
inline constexpr std::uint64_t whole_cap = 41'943'040;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case ignored), if any.
[[nodiscard]] std::optional<std::string_view> header_value(HeaderList const& headers, std::string_view name);

// True when every byte is a tab or visible ASCII (0x20 to 0x7E).
[[nodiscard]] bool is_plain_header_text(std::string_view value);

// The page origins allowed to read local media, compared byte for byte.
[[nodiscard]] std::vector<std::string_view> const& allowed_origins();

// The allow-list entry equal to the request's Origin, or nothing (no Origin, an Origin with
// bytes outside tab and visible ASCII, or one not on the list).
[[nodiscard]] std::optional<std::string> allowed_media_origin(HeaderList const& headers);

// True when a readable Origin header is present and not on the list: the request must be
// refused. An absent or unreadable Origin counts as none.
[[nodiscard]] bool origin_refused(HeaderList const& headers);

// True when the path, with its links resolved when it exists, lies within the allowed roots.
// A path that cannot be resolved is judged as written.
[[nodiscard]] bool canonical_path_allowed(std::string_view path);

// True for an http(s) URL whose host is one of the known media hosts or a sub-domain of one.
[[nodiscard]] bool is_allowed_media_url(std::string_view url);

// The type of a saved download from its extension (no dot): the seven-row table.
[[nodiscard]] std::string_view media_mime_type(std::string_view extension);

// The content type the media scheme sends, from the whole path text's last extension.
[[nodiscard]] std::string_view media_content_type(std::string_view path);

// The media server's table: the scheme's, plus bmp, heic and avif.
[[nodiscard]] std::string_view media_server_content_type(std::string_view path);

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0; // inclusive
    friend bool operator==(ByteRange const&, ByteRange const&) = default;
};

// The first range of a "bytes=" header, within a file of `size` bytes. An open or closed range
// never spans more than 2 MiB; a suffix range is not clamped (the caller's cap refuses a long
// one). Nothing for any other unit, a malformed text, or a range the file cannot satisfy.
[[nodiscard]] std::optional<ByteRange> parse_media_range(std::string_view header, std::uint64_t size);

// The scheme's path decoding: "%XX" becomes its byte, a "%" without two hex digits stays,
// "+" becomes a blank; invalid UTF-8 in the result becomes U+FFFD.
[[nodiscard]] std::string percent_decode_path(std::string_view text);

} // namespace pelmor::media
