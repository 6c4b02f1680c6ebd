#pragma once

#include "core/result.hpp"
#include "media/remote_fetch.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// Small JPEG previews of pictures, local or remote, kept in the cache folder
// image-thumbs of the application home under a key that changes with the source. The file
// returned is added to the allowed roots so that the page can load it through the media scheme.
namespace pelmor::media {

inline constexpr std::uint32_t thumb_box = 480;
inline constexpr std::uintmax_t small_picture_bytes = 98'304;
// Decoding stops before the pixels of a larger picture are touched: a small file can claim an
// enormous size and would otherwise take gigabytes of memory.
inline constexpr std::uint64_t max_decoded_pixels = 100'000'000;

struct ImageThumb {
    std::string thumb_path;
    bool from_cache = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool is_original = false;
};

// The thumbnail of a local picture path or an http(s) URL. Blocking. Errors are the texts the
// page shows ("empty path", "not an image file", "decode image: …", the download's texts).
[[nodiscard]] Result<ImageThumb> image_thumbnail(std::string_view path_or_url, FetchNetwork const& network = {});

// Decodes a picture (EXIF orientation applied), scales it into the 480-pixel box and writes it
// as a quality-78 JPEG at `thumb_path` through a temporary name. Returns the picture's width
// and height as shown, before scaling.
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> make_image_thumb(
    std::string const& bytes, std::filesystem::path const& thumb_path);

// Width and height as shown (orientation applied) from the header alone; nothing when the bytes
// are not a picture the decoder reads.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::string const& bytes);

// The cache folder's file for a key, the folder created on the way (failure ignored).
[[nodiscard]] std::filesystem::path image_thumb_file(std::string_view key);

// "read image: " and the error.
[[nodiscard]] std::string image_read_error(std::string_view error);

} // namespace pelmor::media
