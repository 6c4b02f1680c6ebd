/*
 * Runs the skill file functions against real files and compares whole results, with failures
 * matched by message text, so rewording an error breaks these tests. Name cleaning and the front
 * matter reader are driven by tables of input and result. The path guard and the folder scan get
 * directory trees holding both good skills and near misses. The last test is one chain: the path
 * from create feeds read, the mtimeMs from read feeds the save, and the mtimeMs from the save
 * feeds the conflict check, so its steps can't be reordered.
 */
#include "agent/config/skill_files.hpp"

#include "../data/cli_tool_world.hpp"
#include "foundation/app_paths/app_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::write_file;

    TEST(SkillFiles, NameSanitising)
    {
        // The second string is the cleaned name or the error message. Blank input is reported as
        // missing, while "!!!" has content that cleans away to nothing and so counts as too short.
        // The reserved name is matched after lowercasing, both bytes of the accented letter
        // vanish, and "../etc" loses its dots and slash, so a name can't climb out of its folder.
        // 65 letters is one above the limit.
        std::vector<std::pair<std::string, std::string>> cases {
            { "My Skill_Name", "my-skill-name" },
            { "a--b", "a-b" },
            { "-ab-", "ab" },
            { "Caf\xC3\xA9 Tools", "caf-tools" },
            { "   ", "skill name is required" },
            { "!!!", "skill name too short (min 2 characters after sanitize)" },
            { "a", "skill name too short (min 2 characters after sanitize)" },
            { std::string(65, 'a'), "skill name too long (max 64 characters)" },
            { "BUNDLED", "skill name is reserved" },
            { "../etc", "etc" },
        };
        for (auto const& [requested, expected] : cases) {
            // Success and failure are folded into one string so that a single column can hold
            // either outcome.
            auto got = sanitize_skill_name(requested);
            EXPECT_EQ(got ? *got : got.error().message, expected) << requested;
        }
    }

    // The guard, for files that exist and files that do not, inside and outside the roots.
    TEST(SkillFiles, GuardKeepsToSkillFilesDirectlyInARoot)
    {
        test::CliToolHome world;
        // This directory has to be among the candidates below, or the accepted cases would fail as
        // outside the roots.
        auto root = world.dir / "home" / ".dovu" / "skills";
        auto roots = skill_root_candidates(std::nullopt);
        // Without a project path there are three candidates. A different number stops the test
        // here, since each case below depends on this list.
        ASSERT_EQ(roots.size(), 3u);
        write_file(root / "good" / "SKILL.md", "---\nname: good\n---\n");
        write_file(root / "good" / "README.md", "x");
        // Two different refusals are set up here: this file lies two levels below the root, while
        // the next lies directly in a skill folder whose name is reserved whatever its letter
        // case.
        write_file(root / "bundled" / "x" / "SKILL.md", "x");
        write_file(root / "Bundled" / "SKILL.md", "x");
        write_file(world.dir / "outside" / "evil" / "SKILL.md", "x");
        // The first link leads to an outside folder that has a SKILL.md, the second to an outside
        // folder that has none, and the third back to a skill within the root. The guard has to
        // judge where a link ends, not where it stands.
        fs::create_directory_symlink(world.dir / "outside" / "evil", root / "linked-out");
        fs::create_directory_symlink(world.dir / "outside", root / "empty-out");
        fs::create_directory_symlink(root / "good", root / "alias");

        struct Case {
            fs::path path;
            std::string expected; // the path returned, or the error
        };
        // The guard returns resolved paths, and the temporary directory may itself be reached
        // through a link, so the expected text is resolved as well.
        auto canonical_good = fs::canonical(root / "good" / "SKILL.md").string();
        // The file name matches in any letter case and comes back as it was given. For new-one,
        // which doesn't exist, the existing part is resolved and the rest appended, so a path can
        // be approved before its file is made. The last case would lead to a valid skill once
        // resolved, yet is refused because it contains "..": that check can't be left to the
        // resolved path.
        std::vector<Case> cases {
            { root / "good" / "SKILL.md", canonical_good },
            { root / "good" / "skill.MD", fs::canonical(root / "good").string() + "/skill.MD" },
            { root / "alias" / "SKILL.md", canonical_good },
            { root / "new-one" / "SKILL.md", fs::canonical(root).string() + "/new-one/SKILL.md" },
            { root / "good" / "README.md", "path not allowed: only SKILL.md may be edited" },
            { root / "Bundled" / "SKILL.md", "path not allowed: bundled skills are read-only" },
            { root / "SKILL.md", "path not allowed: outside known skills roots" },
            { root / "bundled" / "x" / "SKILL.md", "path not allowed: outside known skills roots" },
            { root / "linked-out" / "SKILL.md", "path not allowed: outside known skills roots" },
            // Not there yet, but its folder leads out of every root: refused too.
            { root / "empty-out" / "SKILL.md", "path not allowed: outside known skills roots" },
            { world.dir / "outside" / "evil" / "SKILL.md", "path not allowed: outside known skills roots" },
            { fs::path("SKILL.md"), "path not allowed: missing skill directory" },
            { root / ".." / "skills" / "good" / "SKILL.md", "path not allowed: traversal" },
        };
        for (auto const& c : cases) {
            auto got = check_skill_path(c.path, roots);
            EXPECT_EQ(got ? got->string() : got.error().message, c.expected) << c.path;
        }
        // Slash direction and letter case are both ignored, so two spellings of one Windows path
        // compare equal.
        EXPECT_TRUE(skill_paths_equal("C:/Users/Me/.dovu/skills", "c:\\users\\me\\.DOVU\\skills"));
        // Outer blanks and the trailing slash are dropped before SKILL.md is appended, so a folder
        // may be given in place of its file.
        EXPECT_EQ(resolve_skill_md_path("  " + (root / "good").string() + "/ ")->string(), (root / "good" / "SKILL.md").string());
        // The length is passed because a plain literal would end at the zero byte and test just
        // "a".
        EXPECT_EQ(resolve_skill_md_path(std::string("a\0b", 3)).error().message, "invalid path");
        // A leading single dot is refused as well, not just "..".
        EXPECT_EQ(resolve_skill_md_path("./x").error().message, "path not allowed: traversal");
    }

    TEST(SkillFiles, FrontMatterReader)
    {
        struct Case {
            std::string text;
            // An absent value means that no such key was read, which differs from a key with an
            // empty value: the "description:" line below yields "", not nullopt.
            std::optional<std::string> name;
            std::optional<std::string> description;
            bool invocable;
        };
        // The reader is lenient: it strips quotes, accepts a byte order mark and CRLF, reads on
        // when the closing fence is missing and skips lines that are no pair. Of the repeated name
        // lines the last one wins. The stray byte FF becomes the three bytes EF BF BD, the
        // replacement character. Both spellings of the invocable key work, it defaults to true,
        // and a name after the closing fence is ignored.
        std::vector<Case> cases {
            { "---\nname: 'Quoted'\ndescription: \"Does X\"\nuser-invocable: No\n---\nbody", "Quoted", "Does X", false },
            { "\xEF\xBB\xBF---\r\nname: bom\r\n---\r\n", "bom", std::nullopt, true },
            { "no front matter\nname: x\n", std::nullopt, std::nullopt, true },
            { "---\nname: open\ndescription: never closed\n", "open", "never closed", true },
            { "---\n  name:   indented  \n# name: comment\nnot a pair\n---\n", "indented", std::nullopt, true },
            { "---\nname: first\nname:\nname: last\ndescription:\n---\n", "last", "", true },
            { "---\nname: bad \xFF byte\n---\n", "bad \xEF\xBF\xBD byte", std::nullopt, true },
            { "---\nuserInvocable: off\n---\nname: after\n", std::nullopt, std::nullopt, false },
        };
        for (auto const& c : cases) {
            auto got = parse_skill_front_matter(c.text);
            EXPECT_EQ(got.name, c.name) << c.text;
            EXPECT_EQ(got.description, c.description) << c.text;
            EXPECT_EQ(got.user_invocable, c.invocable) << c.text;
        }
        // Only the first 64 KiB count.
        auto late = "---\n" + std::string(70000, ' ') + "\nname: late\n---\n";
        // The name line starts at offset 4 + 70000 + 1 = 70005, beyond 65536, so it is not seen
        // even though the front matter is well formed.
        EXPECT_FALSE(parse_skill_front_matter(late).name);
    }

    TEST(SkillFiles, RootScanHonoursTheBudgetAndSkipsWhatIsNoSkill)
    {
        test::TempDir dir;
        write_file(dir / "alpha" / "SKILL.md", "---\nname: Alpha\ndescription: first\n---\n");
        // Both the lower case file name and the lack of front matter are tolerated: the skill is
        // listed under its folder's name with an empty description.
        write_file(dir / "beta" / "skill.md", "no front matter");
        write_file(dir / ".hidden" / "SKILL.md", "x");
        write_file(dir / "plain.md", "x");
        fs::create_directories(dir / "empty");
        fs::create_directories(dir / "fifo");
        // Opening a pipe for reading blocks until a writer comes, and none does here. The scan
        // must therefore check that the entry is a regular file before it opens it, or this test
        // would hang.
        ASSERT_EQ(::mkfifo((dir / "fifo" / "SKILL.md").c_str(), 0600), 0);
        std::size_t budget = 10;
        auto found = read_skill_front_matter(dir.path(), "user", budget);
        ASSERT_EQ(found.size(), 2u);
        // The budget is passed by reference and drops by one for each skill found: 10 - 2 = 8. The
        // hidden folder, the loose file, the empty folder and the pipe cost nothing.
        EXPECT_EQ(budget, 8u);
        // Directory order is unspecified, so the results are looked up by name instead of by
        // position.
        std::map<std::string, std::string> by_name;
        for (auto const& s : found)
            by_name[s.name] = s.description;
        EXPECT_EQ(by_name["Alpha"], "first");
        EXPECT_EQ(by_name["beta"], "");
        // With a budget of one the scan stops after the first skill. The next call starts at zero
        // and must return nothing; since the counter is unsigned, another decrement would wrap to
        // a huge value.
        std::size_t one = 1;
        EXPECT_EQ(read_skill_front_matter(dir.path(), "user", one).size(), 1u);
        EXPECT_EQ(one, 0u);
        EXPECT_TRUE(read_skill_front_matter(dir.path(), "user", one).empty());
    }

    TEST(SkillFiles, CreateReadSaveWithConflictAndLimits)
    {
        test::CliToolHome world;
        // The trailing blanks, CRLF and run of empty lines show two treatments of one text: the
        // front matter folds it onto a single line, while the body keeps two paragraphs with one
        // empty line between them.
        auto made = create_skill_file({ .name = "My Skill", .description = "Line one  \r\n\r\n\r\n\r\nSays \"hi\"" });
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ((*made)["name"], "my-skill");
        EXPECT_EQ((*made)["created"], true);
        auto path = (*made)["path"].get<std::string>();
        // No scope was given, so this also pins the default location. The skills folder can be
        // canonicalised here because the create call has already made it.
        EXPECT_EQ(fs::path(path).parent_path().parent_path(), fs::canonical(agent_home_dir("independent") / "skills"));
        EXPECT_EQ(test::read_file(path),
            "---\nname: my-skill\ndescription: Line one Says \\\"hi\\\"\n---\n\n# My Skill\n\nLine one\n\nSays \"hi\"\n\n## Steps\n\n"
            "1. Clarify the goal with the user if anything is ambiguous.\n2. Perform the task following the instructions above.\n"
            "3. Summarize what you did and any follow-ups.\n");
        // "My Skill" was cleaned to this same name, so the call meets the existing folder. That is
        // reported as a success with a flag, not as an error.
        auto again = create_skill_file({ .name = "my-skill" });
        EXPECT_EQ((*again)["alreadyExisted"], true);

        // The folder is passed instead of the file, which takes the same route as a path that
        // lacks SKILL.md.
        auto read = read_skill_file(fs::path(path).parent_path().string(), std::nullopt);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ((*read)["name"], "my-skill");
        // This time acts as the version token: handing it back on save proves that the file is
        // still the one that was read.
        auto mtime = (*read)["mtimeMs"].get<std::uint64_t>();

        // The byte order mark and CRLF must reach the disk unchanged, as a save does not normalise
        // the text.
        auto saved = write_skill_file(path, "\xEF\xBB\xBF---\r\nname: my-skill\r\n---\r\n", mtime, std::nullopt);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(test::read_file(path), "\xEF\xBB\xBF---\r\nname: my-skill\r\n---\r\n");
        // The save returns the time a later read would report, so a caller can save again without
        // reading in between.
        auto fresh = (*saved)["mtimeMs"].get<std::uint64_t>();
        EXPECT_EQ((*read_skill_file(path, std::nullopt))["mtimeMs"], fresh);

        // An older time is computed rather than produced by a second write, so the test needs no
        // sleep and doesn't depend on the clock's resolution.
        auto stale = fresh - 1000;
        EXPECT_EQ(write_skill_file(path, "x", stale, std::nullopt).error().message,
            "CONFLICT: file changed on disk (mtime " + std::to_string(fresh) + ", expected " + std::to_string(stale) + ")");
        // The stale time is passed on purpose: getting the size message shows that the size is
        // checked before the conflict.
        EXPECT_EQ(write_skill_file(path, std::string(skill_file_max_bytes + 1, 'x'), stale, std::nullopt).error().message,
            "file too large to save in-app (max 2097152 bytes)");
        // Exactly 2097152 bytes is still allowed. Without an expected time the conflict check is
        // skipped and the save overwrites what is there.
        ASSERT_TRUE(write_skill_file(path, std::string(skill_file_max_bytes, 'x'), std::nullopt, std::nullopt));
        EXPECT_TRUE(read_skill_file(path, std::nullopt));
        // The oversized file is written directly, because the save function would refuse to make
        // it.
        write_file(path, std::string(skill_file_max_bytes + 1, 'x'));
        EXPECT_EQ(read_skill_file(path, std::nullopt).error().message, "file too large to edit in-app (max 2097152 bytes)");
        // An editor must get the exact text, so a read fails on a bad byte where the front matter
        // reader would replace it.
        write_file(path, "bad \xFF");
        EXPECT_EQ(read_skill_file(path, std::nullopt).error().message, "read: stream did not contain valid UTF-8");

        auto missing = agent_home_dir("independent") / "skills" / "nothing" / "SKILL.md";
        // Saving does not create: a path the guard approves still needs an existing file. A result
        // of 0 from rfind with position 0 means the message starts with this text; the rest is the
        // path.
        EXPECT_EQ(write_skill_file(missing.string(), "x", std::nullopt, std::nullopt).error().message.rfind("not a file: ", 0), 0u);
        EXPECT_FALSE(fs::exists(missing));

        // Concurrent saves of one file each go through a temporary file of their own.
        std::vector<std::thread> savers;
        // The threads just count failures, and the count is checked after the joins. The index is
        // captured by value because the loop goes on changing it while threads run.
        std::atomic<int> failures { 0 };
        for (int i = 0; i < 8; ++i)
            savers.emplace_back([&, i] {
                if (!write_skill_file(path, std::string(100000, static_cast<char>('a' + i)), std::nullopt, std::nullopt))
                    ++failures;
            });
        for (auto& t : savers)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        auto final_text = test::read_file(path);
        // Which save wins is not fixed, so the first letter says which one to expect. A mixture of
        // two saves would differ somewhere in the 100000 characters, and a truncated one in
        // length.
        EXPECT_EQ(final_text, std::string(100000, final_text.front()));
        // A temporary file left behind by one of the saves would show up here as a second entry.
        for (auto const& entry : fs::directory_iterator(fs::path(path).parent_path()))
            EXPECT_EQ(entry.path().filename(), "SKILL.md");

        auto project = world.dir / "project";
        auto in_project = create_skill_file({ .name = "proj", .project_path = project.string(), .scope = "project" });
        ASSERT_TRUE(in_project) << in_project.error().message;
        auto project_skill = (*in_project)["path"].get<std::string>();
        // The same file is refused or allowed depending on the project path: a project's skills
        // folder counts as a root just for calls that name the project.
        EXPECT_EQ(read_skill_file(project_skill, std::nullopt).error().message, "path not allowed: outside known skills roots");
        EXPECT_TRUE(read_skill_file(project_skill, project.string()));
        EXPECT_EQ(create_skill_file({ .name = "x1", .scope = "project" }).error().message, "project scope requires an active project path");
        EXPECT_EQ(create_skill_file({ .name = "x1", .scope = "team" }).error().message, "invalid skill scope 'team' (expected user or project)");
        // "Global" is accepted besides the two scopes named in the error above, in any letter case
        // and without a project path.
        EXPECT_TRUE(create_skill_file({ .name = "x1", .scope = "Global" }));
    }

} // namespace
} // namespace pelmor
