#include "media/image_codec.hpp"

#include "media/detail/vips_start.hpp"
#include "media/image_thumb.hpp"

#include <vips/vips8>

#include <memory>

namespace pelmor::media {

using vips::VError;
using vips::VImage;

std::optional<PictureFormat> sniff_picture_format(std::string_view bytes)
{
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
        return PictureFormat::png;
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return PictureFormat::jpeg;
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))
        return PictureFormat::gif;
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return PictureFormat::webp;
    if (bytes.size() >= 26 && bytes.starts_with("BM"))
        return PictureFormat::bmp;
    return std::nullopt;
}

namespace {

    // The loader of exactly the sniffed format: libvips would otherwise try every loader it
    // has (PDF, SVG and others) on bytes that came from another program.
    VImage load(PictureFormat format, VipsBlob* blob)
    {
        switch (format) {
        case PictureFormat::png:
            return VImage::pngload_buffer(blob);
        case PictureFormat::jpeg:
            return VImage::jpegload_buffer(blob);
        case PictureFormat::gif:
            return VImage::gifload_buffer(blob);
        case PictureFormat::webp:
            return VImage::webpload_buffer(blob);
        case PictureFormat::bmp:
            break;
        }
        // libvips reads BMP only through ImageMagick.
        return VImage::magickload_buffer(blob);
    }

    struct BlobUnref {
        void operator()(VipsBlob* blob) const { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
    };

} // namespace

Result<RgbaImage> decode_picture_rgba(std::string_view bytes)
{
    auto format = sniff_picture_format(bytes);
    if (!format)
        return fail(Errc::unsupported, "unsupported image format (PNG, JPEG, GIF, WebP or BMP expected)");
    detail::ensure_vips();
    // The blob borrows the bytes; it and every image made from it end inside this call.
    std::unique_ptr<VipsBlob, BlobUnref> blob(vips_blob_new(nullptr, bytes.data(), bytes.size()));
    try {
        auto image = load(*format, blob.get());
        auto const pixels = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height());
        if (pixels > max_decoded_pixels)
            return fail(Errc::failed,
                std::to_string(image.width()) + " x " + std::to_string(image.height())
                    + " pixels is above the limit of " + std::to_string(max_decoded_pixels));
        if (image.interpretation() != VIPS_INTERPRETATION_sRGB)
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.format() != VIPS_FORMAT_UCHAR)
            image = image.cast(VIPS_FORMAT_UCHAR);
        if (image.bands() > 4)
            image = image.extract_band(0, VImage::option()->set("n", 4));
        if (image.bands() == 3)
            image = image.bandjoin_const({ 255 });
        if (image.bands() != 4)
            return fail(Errc::failed, "unexpected band count " + std::to_string(image.bands()));
        std::size_t size = 0;
        std::unique_ptr<void, decltype(&g_free)> memory(image.write_to_memory(&size), &g_free);
        RgbaImage out;
        out.width = static_cast<std::uint32_t>(image.width());
        out.height = static_cast<std::uint32_t>(image.height());
        out.pixels.assign(static_cast<char const*>(memory.get()), size);
        return out;
    } catch (VError const& error) {
        vips_error_clear();
        std::string text = error.what();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return fail(Errc::failed, text.empty() ? std::string("the picture could not be decoded") : text);
    }
}

Result<std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height, std::string_view pixels)
{
    auto const expected = static_cast<std::uint64_t>(width) * height * 4;
    if (width == 0 || height == 0)
        return fail(Errc::invalid_argument, "empty image");
    if (pixels.size() < expected)
        return fail(Errc::invalid_argument, "fewer pixel bytes than the image needs");
    detail::ensure_vips();
    VipsImage* image = vips_image_new_from_memory(
        pixels.data(), static_cast<std::size_t>(expected), static_cast<int>(width), static_cast<int>(height), 4,
        VIPS_FORMAT_UCHAR);
    if (!image) {
        std::string text = vips_error_buffer();
        vips_error_clear();
        return fail(Errc::failed, text);
    }
    image->Type = VIPS_INTERPRETATION_sRGB;
    void* buffer = nullptr;
    std::size_t length = 0;
    int const failed = vips_pngsave_buffer(image, &buffer, &length, "compression", 1, "filter",
        VIPS_FOREIGN_PNG_FILTER_ALL, "strip", TRUE, nullptr);
    g_object_unref(image);
    if (failed) {
        std::string text = vips_error_buffer();
        vips_error_clear();
        return fail(Errc::failed, text.empty() ? std::string("the encoder failed") : text);
    }
    std::string out(static_cast<char const*>(buffer), length);
    g_free(buffer);
    return out;
}

} // namespace pelmor::media
