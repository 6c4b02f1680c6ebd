/*
 * Checks how a picture or video is found in the output of a tool call and when it may be
 * previewed. The first tests pull a candidate path or URL out of JSON fields or free text, and
 * decide which tools may name media at all. The fixture tests then take a candidate through the
 * preview check against real files in a temporary folder. Local files must lie in the project or
 * an allowed root once links and dot-dot parts are resolved, whereas URLs are judged by extension.
 * A recorder supplies the root check and notes which files were opened up for serving.
 */
#include "agent/content/tool_call_media.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmor {
namespace {

    using nlohmann::json;
    namespace fs = std::filesystem;

    struct CandidateCase {
        char const* name;
        char const* update;
        // nullopt means that no candidate may be returned.
        std::optional<char const*> found;
    };

    TEST(ToolCallMediaCandidate, MatchesTable)
    {
        // A field with an unusable value does not end the search: "/o/x.txt" is no media file, so
        // the thumbnail beside it is taken. Text in a content item counts only if it parses as a
        // JSON object, so the array holding a good path gives nothing. Nested text of the wrong
        // type drops its whole item, even though the item's own text has a path.
        CandidateCase const cases[] = {
            { "raw_output_path", R"({"rawOutput":{"path":"/out/gen/IMG.PNG"}})", "/out/gen/IMG.PNG" },
            { "bare_name_rejected", R"({"rawOutput":{"path":"a.png"}})", std::nullopt },
            { "relative_rejected", R"({"rawOutput":{"path":"out/a.png"}})", std::nullopt },
            { "tool_call_raw_output", R"({"rawOutput":{"path":"/a.png"},"toolCall":{"rawOutput":{"path":"/b/c.gif"}}})",
                "/b/c.gif" },
            { "content_json_path",
                R"({"content":[{"type":"content","content":{"type":"text","text":"{\"path\":\"/o/x.webp\"}"}}]})",
                "/o/x.webp" },
            { "content_own_text", R"({"content":[{"text":"{\"imageUrl\":\"https://x.io/i.jpg\"}"}]})",
                "https://x.io/i.jpg" },
            { "content_nested_text_of_other_type_skips_item",
                R"({"content":[{"content":{"text":5},"text":"{\"path\":\"/o/x.png\"}"}]})", std::nullopt },
            { "content_array_json_skipped", R"({"content":[{"text":"[\"/o/x.png\"]"},{"text":"no json"}]})",
                std::nullopt },
            { "content_thumbnail_after_bad_path",
                R"({"content":[{"text":"{\"path\":\"/o/x.txt\",\"thumbnail\":\"/o/t.png\"}"}]})", "/o/t.png" },
            { "thumbnail_url", R"({"rawOutput":{"thumbnailUrl":"//cdn.x.io/t.png"}})", "https://cdn.x.io/t.png" },
            { "structured_content", R"({"rawOutput":{"structuredContent":{"thumbnail":"https://x.io/v.mp4"}}})",
                "https://x.io/v.mp4" },
            { "html_url_rejected", R"({"rawOutput":{"imageUrl":"https://x.io/page.html"}})", std::nullopt },
            { "braces_rejected", R"({"rawOutput":{"path":"/o/{x}.png"}})", std::nullopt },
            { "nothing", R"({"status":"completed"})", std::nullopt },
        };
        // The expected pointer is turned into a string first, so that the text is compared and not
        // the address.
        for (auto const& c : cases)
            EXPECT_EQ(tool_output_media_candidate(json::parse(c.update)),
                c.found ? std::optional<std::string>(*c.found) : std::nullopt)
                << c.name;
    }

    TEST(ToolCallMediaCandidate, AcceptsDrivePathsAndMediaUrls)
    {
        // A file directly under a drive letter is accepted, unlike "/cat.png" below, which has no
        // folder between the root and the file name.
        EXPECT_EQ(accept_media_candidate("C:\\x.webp"), "C:\\x.webp");
        EXPECT_EQ(accept_media_candidate("/cat.png"), std::nullopt);
        EXPECT_EQ(accept_media_candidate("/tmp/cat.png"), "/tmp/cat.png");
        EXPECT_EQ(accept_media_candidate("https://x.io/v.mp4"), "https://x.io/v.mp4");
        EXPECT_EQ(accept_media_candidate("https://x.io/v.html"), std::nullopt);
        // A reference without a scheme is completed with https.
        EXPECT_EQ(accept_media_candidate("//img.x.io/a.gif"), "https://img.x.io/a.gif");
    }

    TEST(ToolCallMediaOutputText, SearchesOutputThenContent)
    {
        // The output may be an object or a plain string; inside an object, both "OkayOutput" and
        // "text" are read.
        EXPECT_EQ(
            media_reference_in_output_text(json::parse(R"({"rawOutput":{"output":{"OkayOutput":"saved /a/b.png"}}})")),
            "/a/b.png");
        // The raw output holds no reference, so the search moves on to the content items.
        EXPECT_EQ(media_reference_in_output_text(json::parse(R"({"rawOutput":{"output":"nothing"},
            "content":[{"content":{"text":"see https://x.io/z.gif"}}]})")),
            "https://x.io/z.gif");
        EXPECT_EQ(media_reference_in_output_text(json::parse(R"({"rawOutput":{"output":{"text":"at /q/r.png"}}})")),
            "/q/r.png");
        // Content that is not an array is not searched, even if the string itself is a good path.
        EXPECT_EQ(media_reference_in_output_text(json::parse(R"({"content":"/a/b.png"})")), std::nullopt);
    }

    TEST(ToolCallMediaMayName, ShellsReadersAndCommandsNever)
    {
        // An update without raw input, so that only the name, kind and title can decide the next
        // checks.
        json const plain = json::object();
        EXPECT_TRUE(output_may_name_media("generate_image", "other", "Generate", plain));
        EXPECT_FALSE(output_may_name_media("", "execute", "x", plain));
        EXPECT_FALSE(output_may_name_media("Terminal", "", "x", plain));
        EXPECT_FALSE(output_may_name_media("", "", "Run Command", plain));
        EXPECT_FALSE(output_may_name_media("ReadFile", "", "x", plain));
        EXPECT_FALSE(output_may_name_media("todo_write", "", "x", plain));
        EXPECT_FALSE(output_may_name_media("", "Search", "x", plain));
        EXPECT_TRUE(output_may_name_media("", "todo", "x", plain));
        EXPECT_FALSE(output_may_name_media("x_kill_command", "", "x", plain));
        EXPECT_FALSE(output_may_name_media("", "run_subagent", "x", plain));
        EXPECT_FALSE(output_may_name_media("gen", "", "x", json::parse(R"({"rawInput":{"command":" ls "}})")));
        EXPECT_FALSE(output_may_name_media("gen", "", "x", json::parse(R"({"raw_input":{"command":"ls"}})")));
        // The rawInput member is present and hides raw_input even though its command is null, so
        // the call does not count as a command.
        EXPECT_TRUE(output_may_name_media("gen", "", "x", json::parse(R"({"rawInput":{"command":null},
            "raw_input":{"command":"ls"}})")));
        EXPECT_TRUE(output_may_name_media("gen", "", "x", json::parse(R"({"rawInput":{"command":"  "}})")));
    }

    // A stand-in for the application's allowed roots that records what it was asked to serve.
    struct ScopeRecorder {
        std::vector<fs::path> roots;
        std::vector<fs::path> allowed_files;

        // Both callbacks hold a pointer to this recorder, so it must stay alive and in place for
        // as long as the scope is used.
        MediaPathScope scope()
        {
            return { [this](fs::path const& path) {
                        for (auto const& root : roots) {
                            // Compares path components without touching the disk. With the root
                            // /r/roots, the file /r/roots/dog.png gives "dog.png" and is accepted,
                            // while /r/secret/key.png gives "../secret/key.png" and is refused. An
                            // empty result means that no relative path exists.
                            auto relative = path.lexically_relative(root);
                            if (!relative.empty() && *relative.begin() != "..")
                                return true;
                        }
                        return false;
                    },
                [this](fs::path const& path) { allowed_files.push_back(path); } };
        }
    };

    // Gives each test its own folder tree with a project, an allowed root beside it and a "secret"
    // folder that belongs to neither. GoogleTest builds a new fixture for every test, so the
    // recorder always starts empty.
    class ToolCallMediaPreview : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // The temporary folder may itself be reached through a link on some systems. Starting
            // from its canonical path lets the tests compare results with the paths they built.
            project = fs::canonical(temp.path()) / "project";
            outside = fs::canonical(temp.path()) / "outside";
            test::write_file(project / "out" / "cat.png", "png");
            test::write_file(outside / "secret" / "key.png", "png");
            test::write_file(outside / "roots" / "dog.png", "png");
            // Only this subfolder is allowed, so "secret" next to it must stay out of reach.
            recorder.roots.push_back(outside / "roots");
        }

        std::optional<std::string> preview(std::string const& candidate)
        {
            return media_preview_path(candidate, project.string(), recorder.scope());
        }

        test::TempDir temp;
        fs::path project;
        fs::path outside;
        ScopeRecorder recorder;
    };

    TEST_F(ToolCallMediaPreview, FileInProjectIsServedAloneNotItsFolder)
    {
        auto path = (project / "out" / "cat.png").string();
        EXPECT_EQ(preview(path), path);
        // Stops the test here if the count is wrong, since reading element 0 of an empty vector is
        // undefined.
        ASSERT_EQ(recorder.allowed_files.size(), 1u);
        // The entry is the file itself; recording "out" would open up everything else in that
        // folder.
        EXPECT_EQ(recorder.allowed_files[0], project / "out" / "cat.png");
    }

    TEST_F(ToolCallMediaPreview, FileInAllowedRootIsAccepted)
    {
        auto path = (outside / "roots" / "dog.png").string();
        EXPECT_EQ(preview(path), path);
        // Doubled slashes are folded before the path is judged and returned.
        EXPECT_EQ(preview("/" + path), path);
    }

    TEST_F(ToolCallMediaPreview, FileOutsideEveryRootIsRejected)
    {
        EXPECT_EQ(preview((outside / "secret" / "key.png").string()), std::nullopt);
        // A refusal must leave no trace: nothing may be opened up for serving before the path has
        // been accepted.
        EXPECT_TRUE(recorder.allowed_files.empty());
    }

    TEST_F(ToolCallMediaPreview, DotDotOutOfTheProjectIsRejected)
    {
        // Joining paths does not remove "..", so this text still begins with the project folder.
        // It can be refused only by resolving it before the comparison.
        auto escaping = (project / ".." / "outside" / "secret" / "key.png").string();
        EXPECT_EQ(preview(escaping), std::nullopt);
        EXPECT_TRUE(recorder.allowed_files.empty());
    }

    TEST_F(ToolCallMediaPreview, SymbolicLinkOutOfTheProjectIsRejected)
    {
        // The link's own path lies inside the project and ends in .png; only its target is
        // outside. Judging the path without following the link would accept it.
        fs::create_symlink(outside / "secret" / "key.png", project / "out" / "link.png");
        EXPECT_EQ(preview((project / "out" / "link.png").string()), std::nullopt);
        EXPECT_TRUE(recorder.allowed_files.empty());
    }

    TEST_F(ToolCallMediaPreview, MissingFilesFoldersAndOtherTypesAreRejected)
    {
        EXPECT_EQ(preview((project / "out" / "none.png").string()), std::nullopt);
        fs::create_directories(project / "dir.png");
        EXPECT_EQ(preview((project / "dir.png" / "x").string()), std::nullopt);
        // The name has a media extension and the path exists in the project, but it is a folder,
        // not a file.
        EXPECT_EQ(preview((project / "dir.png").string()), std::nullopt);
        test::write_file(project / "out" / "notes.txt", "t");
        EXPECT_EQ(preview((project / "out" / "notes.txt").string()), std::nullopt);
        // A relative path is not completed with the project folder, although that very file exists
        // there.
        EXPECT_EQ(preview("out/cat.png"), std::nullopt);
    }

    TEST_F(ToolCallMediaPreview, UrlsNeedOnlyAMediaExtension)
    {
        EXPECT_EQ(preview("https://x.io/a/v.mp4"), "https://x.io/a/v.mp4");
        EXPECT_EQ(preview("https://x.io/a/v.html"), std::nullopt);
        // A URL names no local file, so none is opened up for serving.
        EXPECT_TRUE(recorder.allowed_files.empty());
    }

    TEST_F(ToolCallMediaPreview, WithoutProjectOnlyTheRootsCount)
    {
        auto path = (project / "out" / "cat.png").string();
        EXPECT_EQ(media_preview_path(path, std::nullopt, recorder.scope()), std::nullopt);
        // An empty project string must act like a missing one and not match as a prefix of every
        // path.
        EXPECT_EQ(media_preview_path(path, "", recorder.scope()), std::nullopt);
        // An empty scope accepts nothing, so without a project there is no way for a local file to
        // pass.
        EXPECT_EQ(media_preview_path(path, std::nullopt, {}), std::nullopt);
    }

    TEST_F(ToolCallMediaPreview, ProjectPrefixIsComparedByComponent)
    {
        // The folder "project-2" starts with the text "project", so comparing plain strings would
        // wrongly place this file inside the project.
        test::write_file(temp.path() / "project-2" / "out" / "x.png", "png");
        auto sibling = (fs::canonical(temp.path()) / "project-2" / "out" / "x.png").string();
        EXPECT_EQ(preview(sibling), std::nullopt);
    }

} // namespace
} // namespace pelmor
