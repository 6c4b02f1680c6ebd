// Pictures to RGBA and back, over files made by real encoders (libvips, and ImageMagick behind
// it for BMP): every accepted format, the conversions to 8-bit RGBA, and the refusals.
#include "media/image_codec.hpp"

#include <boost/crc.hpp>
#include <gtest/gtest.h>
#include <vips/vips8>

namespace pelmor::media {
namespace {

    using vips::VImage;

    // A 3 × 2 picture whose pixels differ from each other, in sRGB with alpha.
    VImage sample_rgba()
    {
        // VIPS_INIT returns non-zero when libvips can't start, and calling it again once it runs
        // does no harm. The savers here work on images that come from this function, so it also
        // sets the library up for them.
        if (VIPS_INIT("pelmor-tests"))
            throw std::runtime_error("vips");
        std::string pixels;
        // The first pixel is (10, 200, 0, 255), the third (90, 140, 14, 128) and the last (210,
        // 50, 35, 255). The third is the one translucent pixel, so a test can tell kept alpha from
        // alpha filled in as 255.
        for (int i = 0; i < 6; ++i)
            pixels += { char(10 + 40 * i), char(200 - 30 * i), char(7 * i), char(i == 2 ? 128 : 255) };
        // Copied into an image of its own before `pixels` goes.
        return VImage::new_from_memory(pixels.data(), pixels.size(), 3, 2, 4, VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .copy_memory();
    }

    // The suffix picks the encoder and may carry its options in brackets, as `.webp[lossless]`
    // does. A failed save throws.
    std::string saved(VImage image, char const* suffix)
    {
        void* data = nullptr;
        std::size_t size = 0;
        image.write_to_buffer(suffix, &data, &size);
        std::string bytes(static_cast<char*>(data), size);
        // The buffer comes from glib's allocator and belongs to the caller, so it is released here
        // once the bytes are copied.
        g_free(data);
        return bytes;
    }

    // A PNG that claims 30000 × 30000 pixels in a few dozen bytes.
    std::string huge_png_header()
    {
        auto be32 = [](std::string& out, std::uint32_t v) {
            for (int s : { 24, 16, 8, 0 })
                out.push_back(static_cast<char>((v >> s) & 0xFF));
        };
        // A PNG chunk is length, type, data and CRC. The length counts the data alone, while the
        // CRC covers type and data; a correct CRC keeps a reader from rejecting the header as
        // damaged before it looks at the size.
        auto chunk = [&](std::string type, std::string data) {
            std::string out;
            be32(out, static_cast<std::uint32_t>(data.size()));
            boost::crc_32_type crc;
            crc.process_bytes(type.data(), type.size());
            crc.process_bytes(data.data(), data.size());
            out += type + data;
            be32(out, crc.checksum());
            return out;
        };
        std::string ihdr;
        be32(ihdr, 30000);
        be32(ihdr, 30000);
        // The length is given because the text holds zero bytes, at which a plain C string would
        // end. With the two sizes it makes up the 13 bytes of IHDR.
        ihdr += std::string("\x08\x06\x00\x00\x00", 5);
        return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr)
            + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
    }

    // libvips writes BMP only through ImageMagick, which names no file suffix.
    std::string saved_bmp(VImage image)
    {
        // The returned blob carries a reference that the caller must drop. VipsBlob begins with
        // its VipsArea, so the cast gives the bytes and their length, and the unref after the copy
        // lets them go.
        VipsBlob* blob = image.magicksave_buffer(VImage::option()->set("format", "bmp"));
        auto* area = reinterpret_cast<VipsArea*>(blob);
        std::string bytes(static_cast<char const*>(area->data), area->length);
        vips_area_unref(area);
        return bytes;
    }

    TEST(ImageCodec, EveryAcceptedFormatDecodesToRgba)
    {
        auto const rgba = sample_rgba();
        auto const rgb = rgba.extract_band(0, VImage::option()->set("n", 3));
        struct Case {
            char const* name;
            std::string bytes;
            bool exact; // lossless: the pixels come back as they were
            bool opaque; // the format carries no alpha here
        };
        // JPEG and GIF aren't marked exact, so for them just the size and the opaque alpha are
        // checked. The opaque cases are saved from `rgb`, the same picture without its fourth
        // band.
        Case const cases[] = {
            { "png", saved(rgba, ".png"), true, false },
            { "webp_lossless", saved(rgba, ".webp[lossless]"), true, false },
            { "jpeg", saved(rgb, ".jpg[Q=95]"), false, true },
            { "gif", saved(rgb, ".gif"), false, true },
            { "bmp", saved_bmp(rgb), true, true },
        };
        for (auto const& c : cases) {
            ASSERT_TRUE(sniff_picture_format(c.bytes)) << c.name;
            auto image = decode_picture_rgba(c.bytes);
            ASSERT_TRUE(image) << c.name << ": " << image.error().message;
            EXPECT_EQ(image->width, 3u) << c.name;
            EXPECT_EQ(image->height, 2u) << c.name;
            ASSERT_EQ(image->pixels.size(), 3u * 2 * 4) << c.name;
            if (c.opaque)
                for (std::size_t i = 3; i < image->pixels.size(); i += 4)
                    EXPECT_EQ(std::uint8_t(image->pixels[i]), 255) << c.name << " alpha at " << i;
            // The expected bytes are those of the source with alpha, so alpha is skipped for an
            // opaque format: at byte 11 the source has 128 where the decoded picture has 255.
            if (c.exact) {
                auto const* expected = static_cast<std::uint8_t const*>(rgba.data());
                for (std::size_t i = 0; i < image->pixels.size(); ++i) {
                    if (c.opaque && i % 4 == 3)
                        continue;
                    EXPECT_EQ(std::uint8_t(image->pixels[i]), expected[i]) << c.name << " byte " << i;
                }
            }
        }
    }

    TEST(ImageCodec, GreyAndSixteenBitBecomeEightBitRgba)
    {
        auto const rgba = sample_rgba();
        // One band tagged as black and white makes a grey PNG. Its first value, 10, must come back
        // in red, green and blue, with alpha filled in as 255.
        auto grey = rgba.extract_band(0).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
        auto decoded = decode_picture_rgba(saved(grey, ".png"));
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(decoded->pixels.substr(0, 4), std::string({ char(10), char(10), char(10), char(255) }));

        // Multiplying by 257 spreads 0–255 over 0–65535: 10 becomes 2570 (0x0A0A) and 128 becomes
        // 32896 (0x8080), so the high byte is the old value. linear() yields floating point, hence
        // the second cast.
        auto wide = rgba.cast(VIPS_FORMAT_USHORT).linear(257.0, 0.0).cast(VIPS_FORMAT_USHORT)
                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
        auto from_wide = decode_picture_rgba(saved(wide, ".png"));
        ASSERT_TRUE(from_wide) << from_wide.error().message;
        ASSERT_EQ(from_wide->pixels.size(), 24u);
        EXPECT_EQ(std::uint8_t(from_wide->pixels[0]), 10);
        EXPECT_EQ(std::uint8_t(from_wide->pixels[11]), 128); // the third pixel's alpha
    }

    TEST(ImageCodec, AnythingElseIsRefusedBeforeADecoderSeesIt)
    {
        auto const png = saved(sample_rgba(), ".png");
        struct Case {
            char const* name;
            std::string bytes;
            std::string error_start;
        };
        // An empty `error_start` matches any message, so the truncated PNG just has to fail with
        // some text, while the pixel bomb must be refused for its claimed size.
        Case const cases[] = {
            { "empty", "", "unsupported image format" },
            { "text", "hello, not a picture\n", "unsupported image format" },
            { "pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n", "unsupported image format" },
            { "svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"/>", "unsupported image format" },
            { "riff_not_webp", "RIFF\x10\0\0\0WAVEfmt ", "unsupported image format" },
            { "truncated_png", png.substr(0, png.size() / 2), "" },
            { "pixel_bomb", huge_png_header(), "30000 x 30000 pixels is above the limit" },
        };
        for (auto const& c : cases) {
            auto decoded = decode_picture_rgba(c.bytes);
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_FALSE(decoded.error().message.empty()) << c.name;
            EXPECT_TRUE(decoded.error().message.starts_with(c.error_start))
                << c.name << ": " << decoded.error().message;
        }
    }

    TEST(ImageCodec, PngEncodingKeepsEveryPixel)
    {
        auto const rgba = sample_rgba();
        std::string pixels(static_cast<char const*>(rgba.data()), 24);
        // Bytes past width × height × 4 are not part of the picture.
        auto png = encode_png_rgba(3, 2, pixels + "extra");
        ASSERT_TRUE(png) << png.error().message;
        // Offset 24, read next, is where the bit depth stands: 8 bytes of signature, 8 of chunk
        // length and type, 8 of width and height.
        ASSERT_EQ(sniff_picture_format(*png), PictureFormat::png);
        // Colour type 6 (RGBA) at 8 bits in the header.
        EXPECT_EQ(png->substr(24, 2), std::string("\x08\x06", 2));
        auto back = decode_picture_rgba(*png);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->pixels, pixels);

        // A side of zero is refused, and 3 × 3 would need 36 bytes where 24 are given.
        EXPECT_FALSE(encode_png_rgba(0, 2, pixels));
        EXPECT_FALSE(encode_png_rgba(3, 3, pixels)); // too few bytes
    }

} // namespace
} // namespace pelmor::media
