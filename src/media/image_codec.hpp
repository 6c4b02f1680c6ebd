#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Pictures turned into plain pixels and back, for the clipboard: the pixels are 8-bit RGBA
// (alpha not premultiplied), rows from the top down, width × height × 4 bytes.
namespace pelmor::media {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string pixels;
};

// The picture formats read here, told by their leading bytes (a name plays no part).
enum class PictureFormat { png, jpeg, gif, webp, bmp };

// The format the bytes start as, or nothing when they are none of the five.
[[nodiscard]] std::optional<PictureFormat> sniff_picture_format(std::string_view bytes);

// Decodes PNG, JPEG, GIF (its first frame), WebP or BMP to RGBA, refusing anything else before a
// decoder sees it and refusing a picture of more than max_decoded_pixels (image_thumb.hpp)
// before its pixels are read. The error is the decoder's own text.
[[nodiscard]] Result<RgbaImage> decode_picture_rgba(std::string_view bytes);

// A PNG of the pixels, RGBA at 8 bits per sample, fast compression with the filter chosen per
// row. `pixels` must hold at least width × height × 4 bytes; only those are read.
[[nodiscard]] Result<std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height, std::string_view pixels);

} // namespace pelmor::media
