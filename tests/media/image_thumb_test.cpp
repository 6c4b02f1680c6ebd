/*
 * Checks how thumbnails are made, cached and refused, for pictures on disk and behind URLs.
 * Pictures are generated with libvips: `noise` makes the pixels, `encode` turns them into file
 * bytes, and `file_size_px` reads a finished thumbnail back. Each test sets up its own MediaHome
 * first, and thumbnails go to the cache directory below it, so a first call makes one and a
 * repeated call finds it. The remote test serves its pictures from a LoopbackHttp and hands
 * image_thumbnail a FetchNetwork that decides what a name resolves to and where the connection
 * goes.
 */
#include "media/image_thumb.hpp"

#include "loopback_http.hpp"
#include "media/media_checks.hpp"
#include "media_test_home.hpp"

#include <boost/crc.hpp>
#include <gtest/gtest.h>
#include <vips/vips8>

namespace pelmor::media {
namespace {

    namespace fs = std::filesystem;
    using test::LoopbackHttp;
    using test::MediaHome;
    using vips::VImage;

    // A noisy RGB picture (noise keeps the file large, as photographs are).
    VImage noise(int width, int height)
    {
        // libvips must be running before an image is made. `encode` and `file_size_px` don't start
        // it themselves, so the tests come through here first.
        if (VIPS_INIT("pelmor-tests"))
            throw std::runtime_error("vips");
        // Noise with mean 128 and sigma 60 runs past both ends of a byte, and the cast clips it to
        // 0–255.
        auto grey = VImage::gaussnoise(width, height, VImage::option()->set("mean", 128.0)->set("sigma", 60.0))
                        .cast(VIPS_FORMAT_UCHAR);
        return grey.bandjoin(grey).bandjoin(grey).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    }

    std::string encode(VImage image, char const* suffix, std::optional<int> orientation = std::nullopt)
    {
        // Setting metadata changes an image in place, and a VImage passed by value still shares
        // its image with the caller. The copy keeps the tag off the caller's picture.
        image = image.copy();
        if (orientation)
            image.set(VIPS_META_ORIENTATION, *orientation);
        void* data = nullptr;
        std::size_t size = 0;
        image.write_to_buffer(suffix, &data, &size, VImage::option()->set("Q", 95));
        std::string bytes(static_cast<char*>(data), size);
        g_free(data);
        return bytes;
    }

    // The size is the stored one, with no orientation tag applied. A thumbnail that was merely
    // tagged instead of turned would show its sides swapped here.
    std::pair<int, int> file_size_px(std::string const& path)
    {
        auto image = VImage::new_from_file(path.c_str());
        return { image.width(), image.height() };
    }

    TEST(ImageThumbLocal, UprightScaledAndCached)
    {
        MediaHome home;
        auto photo = home.inside() / "photo.jpg";
        // Stored 800 x 400, shown 400 x 800: the camera was held on its side (orientation 6).
        test::write_file(photo, encode(noise(800, 400), ".jpg", 6));
        // A file of few bytes is answered with itself, as `small.png` shows further down, so the
        // photo must be above the limit for a thumbnail to be made at all.
        ASSERT_GT(fs::file_size(photo), small_picture_bytes);

        auto first = image_thumbnail(photo.string());
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_FALSE(first->from_cache);
        EXPECT_FALSE(first->is_original);
        EXPECT_EQ(first->width, 400u);
        EXPECT_EQ(first->height, 800u);
        EXPECT_TRUE(first->thumb_path.starts_with((home.dir / "app" / "cache" / "image-thumbs").string()));
        // The longer side is brought to 480: 480 / 800 = 0.6, and 400 × 0.6 = 240. The width and
        // height in the result stay those of the upright source.
        EXPECT_EQ(file_size_px(first->thumb_path), (std::pair { 240, 480 }));
        auto jpeg = test::read_file(first->thumb_path);
        EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
        EXPECT_TRUE(canonical_path_allowed(first->thumb_path));

        // Blanks around the path are trimmed before the lookup, so this finds the entry the first
        // call made.
        auto again = image_thumbnail("  " + photo.string() + "\n");
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_TRUE(again->from_cache);
        EXPECT_EQ(again->thumb_path, first->thumb_path);
        EXPECT_EQ(again->width, 400u);
        EXPECT_EQ(again->height, 800u);
        // Later hits answer the source's size without reading its header again: still upright.
        auto third = image_thumbnail(photo.string());
        ASSERT_TRUE(third) << third.error().message;
        EXPECT_TRUE(third->from_cache);
        EXPECT_EQ(third->width, 400u);
        EXPECT_EQ(third->height, 800u);

        // A new modification time is a new source: a new key, a new thumbnail.
        fs::last_write_time(photo, fs::last_write_time(photo) + std::chrono::seconds(10));
        // The bytes are unchanged here, so a cache key made from the path or the content alone
        // would give a false hit.
        auto touched = image_thumbnail(photo.string());
        ASSERT_TRUE(touched) << touched.error().message;
        EXPECT_FALSE(touched->from_cache);
        EXPECT_NE(touched->thumb_path, first->thumb_path);

        // The source replaced by a picture of another size: a new key, never the old size.
        test::write_file(photo, encode(noise(900, 300), ".jpg", 1));
        // Rewriting the file sets its time to now, and 20 seconds on top keep it apart from the
        // touched time, which was 10 seconds past the first writing.
        fs::last_write_time(photo, fs::last_write_time(photo) + std::chrono::seconds(20));
        // The first round makes the thumbnail and the second finds it. Both must report 900 × 300,
        // so the size given for a cached entry has to be the new source's.
        for (int i = 0; i < 2; ++i) {
            auto replaced = image_thumbnail(photo.string());
            ASSERT_TRUE(replaced) << replaced.error().message;
            EXPECT_EQ(replaced->from_cache, i == 1);
            EXPECT_EQ(replaced->width, 900u);
            EXPECT_EQ(replaced->height, 300u);
        }
    }

    TEST(ImageThumbLocal, SizesAndRefusals)
    {
        MediaHome home;
        auto in = home.inside();
        test::write_file(in / "small.png", encode(noise(40, 30), ".png"));
        test::write_file(in / "tall.png", encode(noise(100, 5000), ".png"));
        test::write_file(in / "line.png", encode(noise(1, 100000), ".png"));
        test::write_file(in / "notes.txt", std::string(200'000, 'x'));
        // A directory with a picture's name: the suffix alone must not be enough.
        fs::create_directories(in / "pics.png");
        // A picture's name over bytes that are no picture, so the failure has to come from
        // decoding.
        test::write_file(in / "broken.png", std::string(200'000, 'x'));
        test::write_file(home.outside() / "out.png", encode(noise(40, 30), ".png"));

        // Here `from_cache` is true although this is the first call: the answer is the source
        // itself, with its own path and size.
        auto small = image_thumbnail((in / "small.png").string());
        ASSERT_TRUE(small) << small.error().message;
        EXPECT_TRUE(small->is_original);
        EXPECT_TRUE(small->from_cache);
        EXPECT_EQ(small->thumb_path, (in / "small.png").string());
        EXPECT_EQ(small->width, 40u);
        EXPECT_EQ(small->height, 30u);

        struct Case {
            std::string file;
            int width;
            int height;
        };
        // For tall.png 480 / 5000 = 0.096, and 100 × 0.096 = 9.6 rounds to 10. For line.png 480 /
        // 100000 leaves far less than one pixel of width, so it is held at 1.
        for (auto const& c : { Case { "tall.png", 10, 480 }, Case { "line.png", 1, 480 } }) {
            ASSERT_GT(fs::file_size(in / c.file), small_picture_bytes) << c.file;
            auto made = image_thumbnail((in / c.file).string());
            ASSERT_TRUE(made) << c.file << ": " << made.error().message;
            EXPECT_EQ(file_size_px(made->thumb_path), (std::pair { c.width, c.height })) << c.file;
        }

        struct Refusal {
            std::string input;
            std::string error_prefix;
        };
        // The blank path is trimmed to nothing and refused as empty. `out.png` is a valid picture
        // in the wrong place, while `none.png` would be in a permitted place but doesn't exist.
        Refusal const refusals[] = {
            { "   ", "empty path" },
            { (in / "notes.txt").string(), "not an image file" },
            { (in / "pics.png").string(), "not a file" },
            { (in / "broken.png").string(), "decode image: " },
            { (home.outside() / "out.png").string(), "path not allowed" },
            { (in / "none.png").string(), "path not found" },
            { "HTTP://example.com/a.png", "path not found" }, // upper case: a local path
        };
        for (auto const& r : refusals) {
            auto result = image_thumbnail(r.input);
            ASSERT_FALSE(result) << r.input;
            EXPECT_TRUE(result.error().message.starts_with(r.error_prefix))
                << r.input << ": " << result.error().message;
        }
    }

    // A picture whose header claims more pixels than the cap is refused before its pixels are
    // decoded: here a 30000 x 30000 PNG of a few hundred bytes.
    TEST(ImageThumbLocal, PixelCap)
    {
        MediaHome home;
        // The length covers the data alone, the CRC type and data, as PNG asks. With correct sums
        // the claimed size, and not damage, is the reason for the refusal.
        auto chunk = [](std::string type, std::string data) {
            std::string out;
            auto be32 = [&](std::uint32_t v) {
                for (int s : { 24, 16, 8, 0 })
                    out.push_back(static_cast<char>((v >> s) & 0xFF));
            };
            be32(static_cast<std::uint32_t>(data.size()));
            boost::crc_32_type crc;
            crc.process_bytes(type.data(), type.size());
            crc.process_bytes(data.data(), data.size());
            out += type + data;
            be32(crc.checksum());
            return out;
        };
        std::string ihdr;
        for (std::uint32_t v : { 30000u, 30000u })
            for (int s : { 24, 16, 8, 0 })
                ihdr.push_back(static_cast<char>((v >> s) & 0xFF));
        ihdr += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB
        std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8))
            + chunk("IEND", "");
        // Decoded, 30000 × 30000 pixels at 3 bytes each would take 2.7 GB. The bytes go straight
        // to make_image_thumb with a chosen target, so the test can also see that a refusal leaves
        // no file there.
        auto made = make_image_thumb(png, home.dir / "app" / "cache" / "image-thumbs" / "cap.jpg");
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().message.starts_with("decode image: 30000 x 30000 pixels is above the limit"))
            << made.error().message;
        EXPECT_FALSE(fs::exists(home.dir / "app" / "cache" / "image-thumbs" / "cap.jpg"));
    }

    // Remote pictures: the host is judged by the addresses it resolves to, every redirect again,
    // and a loopback server started here is itself the target that must never be reached.
    TEST(ImageThumbRemote, RefusesLoopbackAndPrivateTargets)
    {
        MediaHome home;
        auto const png = encode(noise(600, 300), ".png");
        std::string big(13 * 1024 * 1024, 'x');
        // The route runs on the server's thread and refers to `png` and `big`. Both are declared
        // before the server, so they outlive it: its destructor joins the thread first.
        LoopbackHttp server([&](std::string const& path) -> std::string {
            // A prefix, because the accepted requests come with a query, such as `/pic.png?moved`.
            if (path.starts_with("/pic.png"))
                return LoopbackHttp::reply(200, "OK", png, "Content-Type: image/png\r\n");
            if (path == "/to-loopback")
                return LoopbackHttp::reply(302, "Found", "", "Location: http://127.0.0.1:1/secret\r\n");
            if (path == "/to-localhost-name")
                return LoopbackHttp::reply(302, "Found", "", "Location: http://Localhost/secret\r\n");
            if (path == "/to-internal")
                return LoopbackHttp::reply(302, "Found", "", "Location: http://internal.example.test/secret\r\n");
            if (path == "/to-pic")
                return LoopbackHttp::reply(302, "Found", "", "Location: /pic.png?moved\r\n");
            if (path == "/loop")
                return LoopbackHttp::reply(302, "Found", "", "Location: /loop\r\n");
            // 20000000 bytes are announced and two are sent, so the refusal has to come from the
            // header.
            if (path == "/huge-declared")
                return "HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\nConnection: close\r\n\r\nxx";
            // With no Content-Length the body ends when the connection closes, so its size shows
            // only by counting what arrives.
            if (path == "/huge")
                return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
            if (path == "/empty")
                return LoopbackHttp::reply(200, "OK", "");
            if (path == "/teapot")
                return LoopbackHttp::reply(418, "I'm a teapot", "");
            return LoopbackHttp::reply(404, "Not Found", "");
        });
        auto const port = std::to_string(server.port());

        // The test's network: img.example.test looks public and is reached on this machine;
        // the other names lead into private address space.
        FetchNetwork network;
        network.resolve
            = [](std::string const& host, std::string const&) -> Result<std::vector<boost::asio::ip::address>> {
            auto one = [](char const* a) { return std::vector { boost::asio::ip::make_address(a) }; };
            if (host == "img.example.test")
                return one("93.184.216.34");
            if (host == "internal.example.test")
                return one("10.0.0.7");
            if (host == "rebind.example.test")
                return one("127.0.0.1");
            if (host == "metadata.example.test")
                return one("169.254.169.254");
            // The public address comes first, so a check of the first address alone would let this
            // host through.
            if (host == "mixed.example.test")
                return std::vector { boost::asio::ip::make_address("93.184.216.34"), boost::asio::ip::make_address("fd00::5") };
            return fail(Errc::not_found, "unknown host");
        };
        network.connect_to = { "img.example.test:80:127.0.0.1:" + port };

        struct Case {
            std::string name;
            std::string url;
            std::string error; // empty: must succeed
        };
        // `loopback_literal` carries the server's real port: if it were let through, the request
        // would arrive and its path would be recorded. `mapped_loopback` is an IPv4 loopback
        // address written as IPv6 and must be judged like the IPv4 one.
        std::vector<Case> const cases = {
            { "loopback_literal", "http://127.0.0.1:" + port + "/pic.png", "loopback url not allowed here" },
            { "loopback_other", "http://127.0.0.2:" + port + "/pic.png", "loopback url not allowed here" },
            { "localhost_capitals", "http://LOCALHOST:" + port + "/pic.png", "loopback url not allowed here" },
            { "ipv6_loopback", "http://[::1]:" + port + "/pic.png", "loopback url not allowed here" },
            { "mapped_loopback", "http://[::ffff:127.0.0.1]:" + port + "/pic.png", "loopback url not allowed here" },
            { "name_resolving_to_loopback", "http://rebind.example.test/pic.png", "loopback url not allowed here" },
            { "private_literal", "http://10.1.2.3/pic.png", "private network url not allowed here" },
            { "link_local_metadata", "http://metadata.example.test/latest", "private network url not allowed here" },
            { "one_private_address_among_several", "http://mixed.example.test/pic.png",
                "private network url not allowed here" },
            { "redirect_to_loopback", "http://img.example.test/to-loopback", "loopback url not allowed here" },
            { "redirect_to_localhost_name", "http://img.example.test/to-localhost-name",
                "loopback url not allowed here" },
            { "redirect_to_private_name", "http://img.example.test/to-internal", "private network url not allowed here" },
            { "redirect_loop", "http://img.example.test/loop", "download: too many redirects (5)" },
            { "declared_too_large", "http://img.example.test/huge-declared", "remote image too large" },
            { "body_too_large", "http://img.example.test/huge", "remote image too large" },
            { "empty", "http://img.example.test/empty", "empty remote image" },
            { "status", "http://img.example.test/missing", "download status 404 Not Found" },
            { "status_teapot", "http://img.example.test/teapot", "download status 418 " },
            { "unknown_host", "http://nowhere.example.test/pic.png", "download: could not resolve" },
            { "localhost_only_in_the_query", "http://img.example.test/pic.png?from=localhost", "" },
            { "followed_redirect", "http://img.example.test/to-pic", "" },
        };
        for (auto const& c : cases) {
            auto result = image_thumbnail(c.url, network);
            if (c.error.empty()) {
                ASSERT_TRUE(result) << c.name << ": " << result.error().message;
                EXPECT_EQ(result->width, 600u) << c.name;
                EXPECT_EQ(result->height, 300u) << c.name;
                // The two accepted URLs differ, so neither finds the other's cache entry, though
                // both end at the same picture.
                EXPECT_FALSE(result->from_cache) << c.name;
            } else {
                ASSERT_FALSE(result) << c.name;
                EXPECT_TRUE(result.error().message.starts_with(c.error)) << c.name << ": " << result.error().message;
            }
        }
        // The server was asked only through the public-looking name, never by a refused URL.
        for (auto const& path : server.paths())
            EXPECT_FALSE(path == "/secret") << path;
        // The accepted requests arrive as `/pic.png?from=localhost` and `/pic.png?moved`, since
        // the recorded path keeps its query. A bare `/pic.png` could come only from a refused URL.
        auto paths = server.paths();
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/pic.png"), 0) << "a loopback URL reached the server";

        // A cached remote thumbnail reports the thumbnail's own size.
        auto cached = image_thumbnail("http://img.example.test/to-pic", network);
        ASSERT_TRUE(cached) << cached.error().message;
        EXPECT_TRUE(cached->from_cache);
        // 480 / 600 = 0.8, and 300 × 0.8 = 240; the first answer gave the source's 600 × 300.
        EXPECT_EQ(cached->width, 480u);
        EXPECT_EQ(cached->height, 240u);
    }

} // namespace
} // namespace pelmor::media
