/*
 * Checks the functions that find and tidy links in tool calls and free text: normalizing one link,
 * telling media by extension, scanning text for a media reference, naming a location and picking a
 * call's detail and target. The table tests compare row by row with EXPECT_EQ, so a failing row
 * doesn't hide the later ones, and nullopt stands for input that must be refused. Results are
 * compared as exact text, because a link may come back with other slashes, a new scheme or fewer
 * outer blanks than it went in with.
 */
#include "session_manager/tool_links.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pelmor {
namespace {

    using nlohmann::json;

    struct LinkCase {
        char const* input;
        std::optional<char const*> link;
    };

    TEST(ToolLinksNormalize, MatchesTable)
    {
        // A leading `//` has two readings: `//cdn.example.com` and `//LOCALHOST` gain `https:`,
        // while `//server` is taken as a local path and its slashes collapse to one. A drive path
        // needs a separator after the colon, so `C:a` is refused. Angle brackets in a path and
        // braces in a URL are refused as well.
        LinkCase const cases[] = {
            { "  //cdn.example.com/a.png ", "https://cdn.example.com/a.png" },
            { "//LOCALHOST/a.png", "https://LOCALHOST/a.png" },
            { "//server/a.png", "/server/a.png" },
            { "///tmp//a.png", "/tmp/a.png" },
            { "http://x/a b", "http://x/a b" },
            { "https://x/y", "https://x/y" },
            { "/", "/" },
            { "/a//b/", "/a/b" },
            { "C:\\img\\a.png", "C:\\img\\a.png" },
            { "C:/a", "C:/a" },
            { "C:a", std::nullopt },
            { "a.png", std::nullopt },
            { "tmp/a.png", std::nullopt },
            { "/a/<b>.png", std::nullopt },
            { "https://x/{id}.png", std::nullopt },
            { "   ", std::nullopt },
            { "ftp://x/a.png", std::nullopt },
        };
        // The expected link is rebuilt as an optional string, so text is compared rather than
        // pointers, and nullopt stays distinct from an empty string.
        for (auto const& c : cases)
            EXPECT_EQ(normalize_tool_link(c.input), c.link ? std::optional<std::string>(*c.link) : std::nullopt)
                << c.input;
    }

    TEST(ToolLinksMedia, ExtensionsAndShapes)
    {
        EXPECT_TRUE(is_video_path("clip.MOV"));
        // The dot is what makes an extension: `.mp4` passes with nothing before it, `mp4` doesn't.
        EXPECT_TRUE(is_video_path(".mp4"));
        EXPECT_FALSE(is_video_path("mp4"));
        // The last extension decides, so `.mov` in the middle doesn't count.
        EXPECT_FALSE(is_video_path("movie.mov.txt"));
        EXPECT_TRUE(is_media_path("a.JPEG"));
        EXPECT_TRUE(is_media_path("a.webm"));
        EXPECT_FALSE(is_media_path("a.pdf"));

        EXPECT_TRUE(is_media_link("/tmp/cat.png"));
        EXPECT_TRUE(is_media_link("D:\\x.webp"));
        // The extension is right, but a path directly under the root has too few segments to pass
        // as a link.
        EXPECT_FALSE(is_media_link("/cat.png"));
        EXPECT_FALSE(is_media_link("https://x/y/cat.png"));
        EXPECT_FALSE(is_media_link("/tmp/cat.txt"));
        EXPECT_FALSE(is_media_link("cat.png"));
    }

    struct ScanCase {
        char const* name;
        char const* text;
        std::optional<char const*> found;
    };

    TEST(ToolLinksScan, MatchesTable)
    {
        // A media URL wins over a path standing before it, but a URL without a media extension is
        // passed over. A path must start at a boundary such as a blank, `=` or a quote, so
        // `x/tmp/a.png` gives nothing. Back quotes let a path hold blanks, and the invalid byte
        // 0xfe must come back unchanged.
        ScanCase const cases[] = {
            { "url_word", "Saved (https://x.io/a.png) ok", "https://x.io/a.png" },
            { "url_beats_earlier_path", "/tmp/a.png then https://x.io/b.gif", "https://x.io/b.gif" },
            { "non_media_url_ignored", "see https://x.io/page /tmp/a.png", "/tmp/a.png" },
            { "path_word_not_counted_as_url_but_found_later", "file: /tmp/out/a.png", "/tmp/out/a.png" },
            { "back_quoted_path", "wrote `/tmp/out/a b.png` done", "/tmp/out/a b.png" },
            { "back_quoted_relative_rejected", "wrote `out/a.png`", std::nullopt },
            { "path_after_equals", "image=/tmp/a.webp,", "/tmp/a.webp" },
            { "path_inside_word_ignored", "x/tmp/a.png", std::nullopt },
            { "trailing_semicolon_dropped", "at /var/x/y.png;", "/var/x/y.png" },
            { "full_width_punctuation_ends_path", "已保存到 /tmp/图片/a.png，请查看", "/tmp/图片/a.png" },
            { "quoted_path", "\"/tmp/x/y.mp4\"", "/tmp/x/y.mp4" },
            { "single_segment_rejected", "at /a.png", std::nullopt },
            { "nothing", "no media here", std::nullopt },
            { "empty", "", std::nullopt },
            { "scheme_relative_url_in_back_quotes", "`//cdn.x.com/v.mp4`", "https://cdn.x.com/v.mp4" },
            { "invalid_utf8_survives", "\xff /tmp/\xfe/a.png", "/tmp/\xfe/a.png" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(scan_media_references(c.text), c.found ? std::optional<std::string>(*c.found) : std::nullopt)
                << c.name;
    }

    TEST(ToolLinksScan, ManyPathStartsInOneRunStillFindTheReference)
    {
        // Each slash in this run follows a comma and so could start a path. Scanning on to the end
        // from every one of the 100,000 starts would take quadratic time.
        std::string text;
        for (int i = 0; i < 100'000; ++i)
            text += ",/";
        EXPECT_EQ(scan_media_references(text), std::nullopt);
        // The first slash starts the reference, which runs on through the later commas; substr(1)
        // drops just the leading comma.
        EXPECT_EQ(scan_media_references(text + "x/y.png"), text.substr(1) + "x/y.png");
    }

    TEST(ToolLinksDisplayName, LastSegment)
    {
        auto local = location_display_name("//srv//a/b.png");
        EXPECT_EQ(local.path, "/srv/a/b.png");
        EXPECT_EQ(local.name, "b.png");
        // The query `?s=1` stays in the path but is left out of the name.
        auto url = location_display_name("https://x.io/p/c.gif?s=1");
        EXPECT_EQ(url.path, "https://x.io/p/c.gif?s=1");
        EXPECT_EQ(url.name, "c.gif");
        auto drive = location_display_name("C:\\img\\d.png");
        EXPECT_EQ(drive.name, "d.png");
        // A relative name, refused when normalizing, comes back here unchanged as both path and
        // name.
        auto odd = location_display_name("plain");
        EXPECT_EQ(odd.path, "plain");
        EXPECT_EQ(odd.name, "plain");
    }

    TEST(ToolLinksCallLink, CommandThenQueryAndFirstTarget)
    {
        auto shell = tool_call_link(json::parse(R"({"rawInput":{"command":"  ls -la ","query":"q","path":"/a"}})"));
        EXPECT_EQ(shell.detail, "ls -la");
        EXPECT_EQ(shell.target, "/a");

        // A blank command gives way to the pattern, and the location with an empty path is
        // skipped. The detail is trimmed, but the target keeps its leading blank.
        auto search = tool_call_link(json::parse(R"({"rawInput":{"command":" ","pattern":"TODO"},
            "locations":[{"path":""},{"path":" /src/x.rs"}]})"));
        EXPECT_EQ(search.detail, "TODO");
        EXPECT_EQ(search.target, " /src/x.rs");

        auto fetch = tool_call_link(json::parse(R"({"rawInput":{"url":"https://x.io","description":"d"}})"));
        EXPECT_EQ(fetch.detail, "d");
        EXPECT_EQ(fetch.target, "https://x.io");

        // `cmd` serves like `command`, and the detail is cut: 300 characters go in, 240 come out.
        auto long_command = tool_call_link(json { { "rawInput", { { "cmd", std::string(300, 'c') } } } });
        EXPECT_EQ(long_command.detail->size(), 240u);

        // An array at the top has no keys to look up and gives an empty result, not an error.
        auto nothing = tool_call_link(json::parse("[]"));
        EXPECT_FALSE(nothing.detail);
        EXPECT_FALSE(nothing.target);
    }

} // namespace
} // namespace pelmor
