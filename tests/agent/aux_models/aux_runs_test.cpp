/*
 * Runs auxiliary model calls through a fake agent tool that records its arguments, environment and
 * working folder, then checks what was launched and how its output became an answer or an error.
 * AuxPrintRun prepares the home and neutral FAKE_PRINT switches; a test overrides a switch with a
 * narrower ScopedEnv, makes the call and reads last(), which shows the latest run. Prompt builders
 * and the dispatcher are checked by their text and by their refusals. Environment variables belong
 * to the whole process, so these tests must not overlap in one process.
 */
#include "agent/aux_models/aux_runs.hpp"

#include "agent/aux_models/official_home.hpp"
#include "aux_home_fixture.hpp"
#include "store/path_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    using test::read_file;
    using test::ScopedEnv;
    using test::write_file;

    // The home must come first, as the record path is built from it. The switches start unset, so
    // values inherited from the surrounding shell cannot change a result.
    struct AuxPrintRun {
        test::AuxHome home;
        // Appears only once the fake tool has run, so its absence serves as proof that a call was
        // refused before launch.
        fs::path record = home.dir / "record.json";
        ScopedEnv recorded { "FAKE_PRINT_RECORD", record.string() };
        ScopedEnv output { "FAKE_PRINT_OUTPUT", std::nullopt };
        ScopedEnv output_bytes { "FAKE_PRINT_OUTPUT_BASE64", std::nullopt };
        ScopedEnv stderr_text { "FAKE_PRINT_STDERR", std::nullopt };
        ScopedEnv exit_code { "FAKE_PRINT_EXIT", std::nullopt };
        ScopedEnv behaviour { "FAKE_PRINT_BEHAVIOUR", std::nullopt };
        ScopedEnv pid_file { "FAKE_PRINT_PID_FILE", std::nullopt };

        AuxPrintRun() { home.settings(); }
        nlohmann::json last() const { return nlohmann::json::parse(read_file(record)); }
        // Polls for up to ten seconds, since an ended child may take a moment to be collected.
        bool no_process_left() const
        {
            return test::eventually([] { return test::child_process_count() == 0; }, 10s);
        }
    };

    TEST(AuxHeadless, ArgumentsEnvironmentAndScratchFolder)
    {
        AuxPrintRun run;
        ScopedEnv answer("FAKE_PRINT_OUTPUT", "\n  the answer \n");
        // The model id is trimmed at both ends, but the prompt reaches the tool with a space in
        // front of its dash, so it cannot be read as an option. The 25 turns become 24, and the
        // answer comes back untrimmed.
        auto got = run_aux_headless("  relay ", " -list files ", 25);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, "\n  the answer \n");
        auto record = run.last();
        EXPECT_EQ(record["args"],
            nlohmann::json::array({ "--no-auto-update", "-p", " -list files", "-m", "relay", "--always-approve",
                "--max-turns", "24", "--effort", "low", "--output-format", "plain" }));
        EXPECT_EQ(record["env"]["PELMOR_HOME"], (run.home.dir / "app" / "agent-home").string());
        auto cwd = fs::path(record["cwd"].get<std::string>());
        // The child reports its folder with symbolic links resolved, so the expected path is made
        // canonical too. Only the parent is compared because the last part belongs to the single
        // run.
        EXPECT_EQ(cwd.parent_path(), fs::canonical(run.home.official_home() / "scratch"));
        EXPECT_TRUE(record["cwdEntries"].empty());
        EXPECT_FALSE(fs::exists(cwd)); // the empty scratch folder goes with the run
        EXPECT_TRUE(run.no_process_left());

        // Zero turns are raised to 1. Index 7 is the value after --max-turns, index 4 the model
        // and index 2 the prompt, here and in the later tests.
        ASSERT_TRUE(run_aux_headless("m", "p", 0));
        EXPECT_EQ(run.last()["args"][7], "1");
        // The mode is matched after trimming and without regard to case; in shared mode the tool
        // no longer gets the application's own agent home.
        run.home.settings(" Shared ");
        ASSERT_TRUE(run_aux_headless("m", "p", 24));
        EXPECT_NE(run.last()["env"]["PELMOR_HOME"], (run.home.dir / "app" / "agent-home").string());
    }

    TEST(AuxHeadless, ChecksAndOutcomes)
    {
        AuxPrintRun run;
        EXPECT_EQ(run_aux_headless(" ", "p", 8).error().message, "model_id is required");
        EXPECT_EQ(run_aux_headless("m", " \n", 8).error().message, "prompt is empty");
        EXPECT_EQ(run_aux_headless("--help", "p", 8).error().message, "model_id must not begin with \"-\"");
        EXPECT_FALSE(fs::exists(run.record));

        struct Case {
            std::optional<std::string> out;
            std::optional<std::string> out_base64;
            std::string err;
            std::string exit;
            std::string expected; // an answer, or an error text when it starts with "!"
        };
        std::string const long_err(700, 'e');
        // Output decides before the exit code: text with exit 1 is still an answer, while blank
        // text with exit 0 is an error carrying the first 400 of the 700 stderr characters. Bytes
        // that are not valid UTF-8 become the replacement character. The last literal is split
        // because A is a hex digit and would otherwise join the escape.
        Case const cases[] = {
            { "answer", std::nullopt, "", "1", "answer" },
            { " \n\n", std::nullopt, long_err, "0", "!aux headless empty stdout: " + long_err.substr(0, 400) },
            { "", std::nullopt, "boom", "3", "!aux headless failed: boom" },
            { std::nullopt, "/0E=", "", "0", "\xEF\xBF\xBD" "A" },
        };
        for (auto const& c : cases) {
            ScopedEnv out("FAKE_PRINT_OUTPUT", c.out);
            ScopedEnv bytes("FAKE_PRINT_OUTPUT_BASE64", c.out_base64);
            ScopedEnv err("FAKE_PRINT_STDERR", c.err);
            ScopedEnv code("FAKE_PRINT_EXIT", c.exit);
            auto got = run_aux_headless("m", "p", 8);
            if (c.expected.starts_with('!')) {
                ASSERT_FALSE(got) << *got;
                EXPECT_EQ(got.error().message, c.expected.substr(1));
            } else {
                ASSERT_TRUE(got) << got.error().message;
                EXPECT_EQ(*got, c.expected);
            }
            EXPECT_TRUE(run.no_process_left());
        }
        // With no configured tool path and a PATH naming a folder that is never created, the
        // lookup has nothing to find, even on a machine with the tool installed.
        run.home.settings("independent", false);
        ScopedEnv path("PATH", (run.home.dir / "empty").string());
        EXPECT_EQ(run_aux_headless("m", "p", 8).error().message, "dovu CLI not found");
    }

    TEST(AuxHeadless, LimitsCapsAndTheQuit)
    {
        AuxPrintRun run;
        {
            ScopedEnv hang("FAKE_PRINT_BEHAVIOUR", "hang");
            auto pid_path = run.home.dir / "grandchild.pid";
            ScopedEnv pid("FAKE_PRINT_PID_FILE", pid_path.string());
            // The third limit is the one that fires here, as the 2 s in the message shows.
            auto got = run_aux_headless_limited("m", "p", { 8, 180s, 2s });
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, "aux headless timed out after 2 s");
            EXPECT_TRUE(run.no_process_left());
            auto grandchild = std::stoi(read_file(pid_path));
            // Signal 0 delivers nothing and only asks whether the process exists. The grandchild
            // is not a child of this test, so it needs this check beside the child count.
            EXPECT_TRUE(test::eventually([&] { return ::kill(grandchild, 0) != 0; }, 10s));
        }
        for (auto flood : { "flood-stdout", "flood-stderr" }) {
            ScopedEnv behaviour("FAKE_PRINT_BEHAVIOUR", flood);
            // The 120 s limit is far off, so it is the size cap that ends the run. Each stream has
            // to trip it alone.
            auto got = run_aux_headless_limited("m", "p", { 8, 180s, 120s });
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message.rfind("aux headless output too large: ", 0), 0u) << got.error().message;
            EXPECT_TRUE(run.no_process_left());
        }
        {
            ScopedEnv hang("FAKE_PRINT_BEHAVIOUR", "hang");
            // The quit is repeated until the run returns: one that came before the run took its
            // stop token would not reach it.
            std::atomic<bool> returned { false };
            std::thread quit([&] {
                while (!returned) {
                    std::this_thread::sleep_for(200ms);
                    end_running_aux_runs();
                }
            });
            auto got = run_aux_headless_limited("m", "p", { 8, 180s, 120s });
            // Must be set before the join, or the thread would loop forever. The assertions wait
            // until after the join because an early return would destroy a joinable thread and
            // terminate the process.
            returned = true;
            quit.join();
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, "aux headless failed: ended: the application is quitting");
            EXPECT_TRUE(run.no_process_left());
        }
    }

    TEST(OfficialAuxHeadless, NeedsCredentialsAndRunsInTheOfficialHome)
    {
        AuxPrintRun run;
        // The prompt is checked before the credentials: none exist yet, and still the prompt error
        // comes back.
        EXPECT_EQ(run_official_aux_headless(" ", 4, 150s).error().message, "prompt is empty");
        run.home.settings("independent", false);
        EXPECT_EQ(run_official_aux_headless("p", 4, 150s).error().message,
            "official aux unavailable: run `pelmor login` or set official API key in Settings → Account");
        run.home.settings();
        run.home.set_official_key("sk");
        ScopedEnv empty("FAKE_PRINT_OUTPUT", "");
        ScopedEnv err("FAKE_PRINT_STDERR", std::string(600, 'x'));
        // The official run has its own bounds: 1000 turns become 32, not 24, and stderr is cut at
        // 500 characters, not 400.
        auto got = run_official_aux_headless("p", 1000, 150s);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "official aux empty: " + std::string(500, 'x'));
        auto record = run.last();
        EXPECT_EQ(record["args"][4], "pelmor-2.1");
        EXPECT_EQ(record["args"][7], "32");
        EXPECT_EQ(record["env"]["PELMOR_HOME"], run.home.official_home().string());
        EXPECT_EQ(record["env"]["DOVU_WEB_SEARCH_MODEL"], "pelmor-2.1");
        EXPECT_EQ(record["env"]["DOVU_IMAGE_DESCRIPTION_MODEL"], "pelmor-2.1");
        EXPECT_TRUE(run.no_process_left());
    }

    TEST(OfficialAuxPrompts, TextsDefaultsAndClamps)
    {
        // An absent min_faves leaves an empty line while 0 is written out, so the two differ. The
        // limit defaults to 10 and is held between 1 and 25; the user count defaults to 5 and is
        // held between 1 and 20.
        auto keyword = official_x_keyword_search_prompt(" cats ", std::nullopt, std::nullopt);
        ASSERT_TRUE(keyword);
        EXPECT_NE(keyword->find("- query: cats\n- limit: 10\n\n\nIf x_keyword_search"), std::string::npos) << *keyword;
        auto faves = official_x_keyword_search_prompt("cats", 0u, 0u).value();
        EXPECT_NE(faves.find("- limit: 1\nmin_faves:0\n\nIf"), std::string::npos);
        EXPECT_NE(official_x_keyword_search_prompt("c", 26u, std::nullopt)->find("- limit: 25\n"), std::string::npos);
        EXPECT_NE(official_x_keyword_search_prompt("c", 1u, std::nullopt)->find("https://x.com/…/status/…"), std::string::npos);
        EXPECT_NE(official_x_user_search_prompt("c", 0u)->find("count: 1."), std::string::npos);
        EXPECT_NE(official_x_user_search_prompt("c", 50u)->find("count: 20."), std::string::npos);
        EXPECT_NE(official_x_user_search_prompt("c", std::nullopt)->find("count: 5."), std::string::npos);
        EXPECT_EQ(official_web_search_prompt("  ").error().message, "query is empty");
        EXPECT_EQ(official_x_thread_fetch_prompt(" ").error().message, "post_id_or_url is empty");

        ReferenceVideoRequest video { " go ", { "/a.png" }, "  ", 10u, " 720p " };
        EXPECT_EQ(official_reference_to_video_prompt(video).error().message,
            "reference_to_video needs at least 2 image paths");
        // Still only one image, so this error shows that the prompt is checked before the number
        // of images.
        video.prompt = " ";
        EXPECT_EQ(official_reference_to_video_prompt(video).error().message, "prompt is empty");
        video = { "go", { " /a.png ", "" }, "  ", 10u, " 720p " };
        auto text = official_reference_to_video_prompt(video).value();
        EXPECT_NE(text.find("- aspect_ratio: 16:9\n- duration: 10\n- resolution_name: 720p\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Reference images:\n@/a.png\n@\n\nRules:"), std::string::npos) << text;
        // The duration is not rounded to the nearest choice: 10 was kept above, but 5 and 15 both
        // fall back to 6.
        for (std::uint32_t other : { 5u, 15u }) {
            video.duration = other;
            EXPECT_NE(official_reference_to_video_prompt(video)->find("- duration: 6\n"), std::string::npos);
        }

        // Trimming comes before measuring, so these 4002 characters pass uncut. One letter over
        // the limit gives 3999 letters plus the ellipsis, 4000 characters in all.
        EXPECT_EQ(clip_progress_preview(" " + std::string(4000, 'a') + " "), std::string(4000, 'a'));
        EXPECT_EQ(clip_progress_preview(std::string(4001, 'a')), std::string(3999, 'a') + "…");
        EXPECT_EQ(json_string_items(nlohmann::json::parse(R"(["a", 1, "b", null])")),
            (std::vector<std::string> { "a", "b" }));
    }

    TEST(OfficialAuxPrompts, ImagePathsMustBeFilesInsideTheRoots)
    {
        test::AuxHome home;
        home.settings();
        // Has to follow the fixture, whose variables place the application home in the temporary
        // folder; the image below is accepted because it lies there.
        compute_allowed_roots();
        auto image = home.dir / "app" / "shot.png";
        write_file(image, "png");
        EXPECT_EQ(image_description_prompt({}, "q").error().message, "no image paths");
        // Lies inside the roots but is no file, so it gets a different error from a path outside
        // them. One good image ahead of it does not save the call.
        auto folder = (home.dir / "app").string();
        EXPECT_EQ(image_description_prompt({ image.string(), folder }, std::nullopt).error().message,
            "not a file: " + folder);
        EXPECT_EQ(image_description_prompt({ "/etc/hostname" }, std::nullopt).error().message,
            "path not allowed: /etc/hostname");
        auto text = image_description_prompt({ image.string() }, "  ").value();
        EXPECT_EQ(text.rfind("Describe each image thoroughly", 0), 0u);
        EXPECT_NE(text.find(":\n@" + image.string() + "\n\nReply with one"), std::string::npos) << text;
    }

    TEST(OfficialAuxDispatch, NamesAndArgumentsAreCheckedBeforeAnyRun)
    {
        AuxPrintRun run;
        // With a key in place, the refusals below come from the name and argument checks and not
        // from missing credentials.
        run.home.set_official_key("sk");
        struct Case {
            std::string tool;
            std::string args;
            std::string error;
        };
        // Names are trimmed, lower-cased and stripped of their prefix before lookup, so a bare
        // "official_" leaves an empty name in the error. Values of the wrong type count as absent:
        // the prompt 5 is empty, the image 3 is dropped, and an array in place of the argument
        // object yields no query.
        Case const cases[] = {
            { "official_", "{}", "unknown official aux tool: " },
            { " Nope ", "{}", "unknown official aux tool: nope" },
            { "image_gen", R"({"prompt":5,"query":"a cat"})", "prompt is empty" },
            { "edit_image", R"({"prompt":"x","images":[3]})", "image path(s) required" },
            { "img2video", R"({"image":"  "})", "image path is empty" },
            { "describe_image", R"({"paths":"not an array"})", "no image paths" },
            { "OFFICIAL_web_search", "[1]", "query is empty" },
            { "refs_to_video", R"({"prompt":"p","images":["/a.png"]})", "reference_to_video needs at least 2 image paths" },
        };
        for (auto const& c : cases) {
            auto got = dispatch_official_aux_tool(c.tool, nlohmann::json::parse(c.args));
            ASSERT_FALSE(got) << c.tool;
            EXPECT_EQ(got.error().message, c.error) << c.tool;
        }
        EXPECT_FALSE(fs::exists(run.record)); // no process started

        // The short key q is accepted for the query.
        ASSERT_TRUE(dispatch_official_aux_tool(" Official_Web_Search ", { { "q", "news" } }));
        EXPECT_NE(run.last()["args"][2].get<std::string>().find("for:\nnews\n"), std::string::npos);
        // The HOST_ prefix is stripped like the official one, and a blank ratio falls back to 1:1.
        ASSERT_TRUE(dispatch_official_aux_tool("HOST_image_gen", { { "prompt", "cat" }, { "aspect_ratio", " " } }));
        EXPECT_NE(run.last()["args"][2].get<std::string>().find("- aspect_ratio: 1:1\n"), std::string::npos);
        // The duration is a JSON float and comes out as 6. When both spellings of the resolution
        // are present, the one with the underscore wins.
        ASSERT_TRUE(dispatch_official_aux_tool("image_to_video",
            { { "image", "/a.png" }, { "duration", 10.0 }, { "resolution_name", "1080p" }, { "resolutionName", "x" } }));
        auto video = run.last()["args"][2].get<std::string>();
        EXPECT_NE(video.find("- duration: 6\n- resolution_name: 1080p\n\nSource image:\n@/a.png"), std::string::npos) << video;
        // The list holds no string, so the single image is used instead.
        ASSERT_TRUE(dispatch_official_aux_tool("image_edit", { { "prompt", "x" }, { "images", { 1 } }, { "image", "/b.png" } }));
        EXPECT_NE(run.last()["args"][2].get<std::string>().find("Reference image(s):\n@/b.png\n\nRules"), std::string::npos);
        EXPECT_TRUE(run.no_process_left());
    }

    TEST(ModelsAuxWebSearch, SlotThenFirstSeeingProvider)
    {
        AuxPrintRun run;
        EXPECT_EQ(models_aux_web_search_job(" ").error().message, "query is empty");
        // AUTO is matched after trimming and without regard to case. It asks for a search through
        // the providers, and the only one here does not qualify.
        write_file(run.home.agent_config(), "[models]\nweb_search = \" AUTO \"\n[model.plain]\nmodel = \"m\"\n"
                                            "base_url = \"https://p.test/v1\"\n");
        EXPECT_EQ(models_aux_web_search_job("q").error().message,
            "no web_search aux model configured — set Model layers → Web search to Vodi/Zuv/official");
        // Without a slot the search runs as well: plain is passed over, and of the two Vodi
        // entries the first is taken. The tool receives the table key v1, not the display name.
        write_file(run.home.agent_config(), "[models]\n[model.plain]\nmodel = \"m\"\nbase_url = \"https://p.test/v1\"\n"
                                            "[model.v1]\nname = \"Vodi\"\nmodel = \"m\"\nbase_url = \"https://v.test/v1\"\n"
                                            "[model.v2]\nname = \"Vodi 2\"\nmodel = \"m\"\nbase_url = \"https://v.test/v1\"\n");
        ASSERT_TRUE(models_aux_web_search_job(" weather "));
        auto record = run.last();
        EXPECT_EQ(record["args"][4], "v1");
        EXPECT_EQ(record["args"][7], "8");
        EXPECT_NE(record["args"][2].get<std::string>().find("\n\nQuery: weather\n\nInstructions:\n"), std::string::npos);
        // An explicit slot is trimmed and handed on as it is, although this config defines no
        // model of that name.
        write_file(run.home.agent_config(), "[models]\nweb_search = \"  zuv \"\n");
        ASSERT_TRUE(models_aux_web_search_job("q"));
        EXPECT_EQ(run.last()["args"][4], "zuv");
    }

} // namespace
} // namespace pelmor
