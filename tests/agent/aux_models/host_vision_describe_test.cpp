#include "agent/aux_models/host_vision_describe.hpp"

#include "aux_home_fixture.hpp"
#include "foundation/child_run/child_run.hpp"
#include "store/path_scope.hpp"
#include "support/standin.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::ScopedEnv;
    using test::write_file;

    // A real PNG from ImageMagick, padded with trailing bytes to `size` when given.
    fs::path make_test_png(fs::path const& path, std::optional<std::uintmax_t> size = std::nullopt)
    {
        fs::create_directories(path.parent_path());
        // The "png:" prefix fixes the output format whatever the file name ends in.
        ChildCommand convert { .program = "convert", .arguments = { "-size", "4x4", "xc:red", "png:" + path.string() } };
        platform::RunOptions options;
        options.time_limit = std::chrono::seconds(60);
        auto made = run_child(convert, options);
        // This function returns a value, so gtest's ASSERT macros cannot be used here; a failed
        // conversion is recorded and the run goes on.
        EXPECT_TRUE(made && made->status.success()) << (made ? made->stderr_text() : made.error().message);
        if (size) {
            // Append mode keeps the PNG bytes at the front, and the zeros land behind the image's
            // end, where the file still starts as a PNG.
            std::ofstream out(path, std::ios::binary | std::ios::app);
            auto have = fs::file_size(path);
            // The subtraction is unsigned, so `size` must be at least the length of the PNG just
            // made. The stream closes at the end of this block, so the full length is on disk
            // before the path is returned.
            out << std::string(static_cast<std::size_t>(*size - have), '\0');
        }
        return path;
    }

    struct VisionWorld {
        test::AuxHome home;
        test::Standin standin { { "vision_model" } };
        ScopedEnv ca { "PELMOR_GUI_HTTP_CA_FILE", standin.ca_file().string() };
        fs::path shots = home.dir / "app" / "shots";

        VisionWorld() { home.settings(); }

        void route(std::string const& backend, std::string const& prefix = "/vision")
        {
            // The base URL ends in "/v1// " on purpose: the requests must still arrive at
            // "/vision/v1/chat/completions", without the extra slashes or the blank.
            write_file(home.agent_config(),
                "[models]\ndefault = \"relay\"\nimage_description = \"vis\"\n\n[model.relay]\nmodel = \"deepseek-v3\"\n"
                "base_url = \"https://relay.test/v1\"\napi_key = \"sk-relay\"\n\n[model.vis]\nmodel = \"vis-model\"\n"
                "base_url = \""
                    + standin.origin() + prefix + "/v1// \"\napi_key = \"sk-good\"\napi_backend = \"" + backend + "\"\n");
            compute_allowed_roots();
        }
    };

    Result<std::string> official_never_called(std::string const&, SideJobProgressFn const&)
    {
        // ADD_FAILURE marks the test as failed but does not leave the function, so an error is
        // still returned to the caller.
        ADD_FAILURE() << "the official side-job ran without credentials";
        return fail("no");
    }

    TEST(HostVisionDescribe, TheHttpRouteDescribesEachImage)
    {
        VisionWorld world;
        ASSERT_TRUE(world.standin.running());
        world.route("chat_completions");
        auto png = make_test_png(world.shots / "a.png");
        auto heic = world.shots / "b.heic";
        // The .heic file holds the same PNG bytes under another extension.
        fs::copy_file(png, heic);
        // One mention fills a line and one sits inside a sentence, so that both ways of cutting a
        // mention out are covered.
        auto result = host_vision_describe_images("  look at\n@" + png.string() + "\nand @" + heic.string() + " now ", {},
            official_never_called);
        EXPECT_TRUE(result.applied);
        EXPECT_TRUE(result.described);
        EXPECT_EQ(result.summary, "2 image(s)");
        auto size = std::to_string(fs::file_size(png));
        // rfind with position 0 tests for a prefix. The line that held just a mention is gone, and
        // "and @... now" closes up to "and now".
        EXPECT_EQ(result.prompt.rfind("look at\nand now\n[Host vision — image pixels were NOT sent", 0), 0u) << result.prompt;
        EXPECT_NE(result.prompt.find("<image_description path=\"" + png.string() + "\">\nseen by vis-model: image/png, "
                      + size + " bytes\n</image_description>"),
            std::string::npos)
            << result.prompt;
        EXPECT_NE(result.prompt.find("image/png, " + size), std::string::npos); // heic goes as png
        // The mentions were absolute paths, so a leftover one would show as "@/".
        EXPECT_EQ(result.prompt.find("@/"), std::string::npos);
        auto requests = world.standin.requests();
        // Two images give two requests, one for each.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0]["path"], "/vision/v1/chat/completions");
        EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-good");
    }

    TEST(HostVisionDescribe, AQuoteInTheFileNameStaysInsideTheBlocksAttribute)
    {
        VisionWorld world;
        ASSERT_TRUE(world.standin.running());
        world.route("chat_completions");
        // The name holds blanks, quotes, an ampersand and angle brackets, and the mention must
        // still be read as one path.
        auto png = make_test_png(world.shots / "say \"hi\" & <go>.png");
        auto result = host_vision_describe_images("@" + png.string(), {}, official_never_called);
        ASSERT_TRUE(result.described) << result.prompt;
        // Left raw, the quote would end the path attribute early and the brackets would read as a
        // tag.
        auto escaped = (world.shots / "say &quot;hi&quot; &amp; &lt;go&gt;.png").string();
        EXPECT_NE(result.prompt.find("<image_description path=\"" + escaped + "\">\nseen by vis-model"), std::string::npos)
            << result.prompt;
    }

    TEST(HostVisionDescribe, SizeLimitAndTheResponsesForm)
    {
        VisionWorld world;
        world.route("responses");
        // The limit is inclusive: 6291456 bytes are sent, and one byte more is refused with a
        // note.
        auto exact = make_test_png(world.shots / "exact.png", host_vision_max_image_bytes);
        auto over = make_test_png(world.shots / "over.png", host_vision_max_image_bytes + 1);
        auto result = host_vision_describe_images("@" + exact.string() + "\n@" + over.string(), {}, official_never_called);
        EXPECT_TRUE(result.described);
        EXPECT_NE(result.detail.find("seen by vis-model: image/png, 6291456 bytes"), std::string::npos) << result.detail;
        EXPECT_NE(result.detail.find("[vision failed: image too large (6291457 bytes > 6291456)]"), std::string::npos);
        EXPECT_EQ(result.prompt.rfind("<image_description", 0), 0u); // no user text, no header
        auto requests = world.standin.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], "/vision/v1/responses");

        // "Responses" in another case is the chat form; an output array is read too.
        world.route("Responses", "/vision/output");
        auto small = make_test_png(world.shots / "s.png");
        // Clears the recorded requests, so that index 0 below is the call made after this point.
        ASSERT_TRUE(world.standin.reset());
        auto other = host_vision_describe_images("@" + small.string(), {}, official_never_called);
        EXPECT_TRUE(other.described) << other.detail;
        EXPECT_EQ(world.standin.requests()[0]["path"], "/vision/output/v1/chat/completions");
    }

    TEST(HostVisionDescribe, FailuresBecomeNotesAndThePromptStillGoes)
    {
        VisionWorld world;
        world.route("chat_completions");
        std::vector<std::string> mentions;
        for (int i = 0; i < 5; ++i)
            mentions.push_back(make_test_png(world.shots / ("p" + std::to_string(i) + ".png")).string());
        std::string prompt = "five";
        for (auto const& m : mentions)
            prompt += " @" + m;
        // The fault lasts for three answers, which matches the cap of three images. It is used up
        // by the first call and does not leak into the next step.
        ASSERT_TRUE(world.standin.fault({ { "path", "/vision/" }, { "kind", "status" }, { "status", 500 },
            { "body", std::string(400, 'z') }, { "times", 3 } }));
        auto failed = host_vision_describe_images(prompt, {}, official_never_called);
        // Applied without described means that the prompt was rewritten, but with failure notes
        // alone.
        EXPECT_TRUE(failed.applied);
        EXPECT_FALSE(failed.described);
        EXPECT_EQ(failed.summary, "unavailable");
        EXPECT_NE(failed.prompt.find("[vision failed: vision HTTP 500 Internal Server Error: {\"error\":{\"message\":\"zzz"),
            std::string::npos)
            << failed.prompt;
        // Five mentions minus the cap of three leaves two.
        EXPECT_NE(failed.prompt.find("[Note: 2 more image(s) omitted from host vision (cap 3)]"), std::string::npos);

        // A body that echoes the key is quoted with the key masked.
        ASSERT_TRUE(world.standin.fault({ { "path", "/vision/" }, { "kind", "status" }, { "status", 401 },
            { "body", "key sk-good rejected" }, { "times", 1 } }));
        auto echoed = host_vision_describe_images("@" + mentions[0], {}, official_never_called);
        EXPECT_NE(echoed.prompt.find("vision HTTP 401 Unauthorized: "), std::string::npos) << echoed.prompt;
        EXPECT_EQ(echoed.prompt.find("sk-good"), std::string::npos) << echoed.prompt;

        // No route: the note names every image.
        write_file(world.home.agent_config(), "[models]\ndefault = \"relay\"\n[model.relay]\nmodel = \"deepseek-v3\"\n"
                                              "base_url = \"https://relay.test/v1\"\n");
        auto unrouted = host_vision_describe_images(prompt, {}, official_never_called);
        EXPECT_NE(unrouted.prompt.find("[Images not described — sign in with Pelmor (official aux) or set Model layers "
                                       "image_description. Paths:\n- "
                      + mentions[0]),
            std::string::npos)
            << unrouted.prompt;
        // The cap does not shorten this list: the fifth path is there too, and the bracket right
        // after it shows that it is the last.
        EXPECT_NE(unrouted.prompt.find("- " + mentions[4] + "]"), std::string::npos);

        // A main model that sees: byte for byte unchanged.
        write_file(world.home.agent_config(), "[models]\ndefault = \"relay\"\n[model.relay]\nmodel = \"dovu-4-vision\"\n"
                                              "base_url = \"https://relay.test/v1\"\n");
        // The outer blanks and line feeds would show any trimming, even one that leaves the
        // mention in place.
        std::string const as_typed = " @" + mentions[0] + "  \n\n";
        auto untouched = host_vision_describe_images(as_typed, {}, official_never_called);
        EXPECT_FALSE(untouched.applied);
        EXPECT_EQ(untouched.prompt, as_typed);
    }

    TEST(HostVisionDescribe, TheOfficialSideJobsOutcomeDecides)
    {
        VisionWorld world;
        world.route("chat_completions");
        // Both routes are open now: the official key for the side-job and provider vis for HTTP.
        world.home.set_official_key("sk");
        auto png = make_test_png(world.shots / "build.png");
        std::vector<std::string> prompts;
        // Keeps each prompt it receives, so that the test can count the calls and look at the text
        // afterwards.
        auto answering = [&](std::string const& prompt, SideJobProgressFn const&) -> Result<std::string> {
            prompts.push_back(prompt);
            return "<image_description path=\"x\">the build failed with 3 errors</image_description>";
        };
        auto used = host_vision_describe_images("why? @" + png.string(), {}, answering);
        EXPECT_TRUE(used.described);
        EXPECT_NE(used.prompt.find("the build failed with 3 errors"), std::string::npos);
        // The side-job's answer was enough, so the HTTP route must not have been tried as well.
        EXPECT_TRUE(world.standin.requests().empty());
        ASSERT_EQ(prompts.size(), 1u);
        // The side-job gets the image as an @path mention in its own prompt.
        EXPECT_NE(prompts[0].find("@" + png.string()), std::string::npos);

        auto failing = [](std::string const&, SideJobProgressFn const&) -> Result<std::string> {
            return fail("official ACP timeout");
        };
        auto fallback = host_vision_describe_images("why? @" + png.string(), {}, failing);
        EXPECT_TRUE(fallback.described);
        EXPECT_NE(fallback.prompt.find("seen by vis-model"), std::string::npos);
        // The side-job's error must not show up in the prompt once the HTTP route has described
        // the image.
        EXPECT_EQ(fallback.prompt.find("official vision failed"), std::string::npos);
    }

} // namespace
} // namespace pelmor
