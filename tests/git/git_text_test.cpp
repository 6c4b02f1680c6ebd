#include "git/git_text.hpp"
#include "git/worktrees.hpp"

#include <gtest/gtest.h>

namespace pelmor::git {
namespace {

    using namespace std::string_literals;

    TEST(GitText, StatusKindsFollowTheWorkTreeLetterFirst)
    {
        struct Case {
            char x, y;
            char const* kind;
        };
        for (auto c : std::vector<Case> { { '?', '?', "untracked" }, { '!', '!', "ignored" }, { 'U', 'U', "conflict" },
                 { 'A', 'A', "conflict" }, { 'D', 'D', "conflict" }, { 'A', 'M', "modified" }, { 'R', 'M', "modified" },
                 { 'M', 'D', "deleted" }, { 'R', ' ', "renamed" }, { ' ', 'D', "deleted" }, { 'A', ' ', "added" },
                 { 'C', ' ', "copied" }, { ' ', 'T', "typechange" }, { ' ', ' ', "unknown" }, { 'X', 'Z', "modified" } })
            EXPECT_EQ(git_status_kind(c.x, c.y), c.kind) << c.x << c.y;
    }

    TEST(GitText, JoinsAndNamesForwardSlashPaths)
    {
        EXPECT_EQ(join_forward_slash_path("/proj/", "/src/a.rs"), "/proj/src/a.rs");
        EXPECT_EQ(join_forward_slash_path("/proj", ""), "/proj");
        EXPECT_EQ(join_forward_slash_path("", "src/a.rs"), "src/a.rs");
        EXPECT_EQ(path_file_name("src/a.rs"), "a.rs");
        EXPECT_EQ(path_file_name("build/"), "");
        EXPECT_EQ(path_file_name("a.rs"), "a.rs");
        // On Linux "\" belongs to a name.
        EXPECT_EQ(path_file_name("odd\\name"), "odd\\name");
    }

    TEST(GitText, ReadsPorcelainRecordsWithRenamesAndBlanks)
    {
        auto records = parse_status_z("R  new.txt\0old.txt\0?? build/\0 M  lead blank \0XY\0R  last.txt\0"s, false);
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].path, "new.txt");
        EXPECT_EQ(records[0].original_path, "old.txt");
        EXPECT_EQ(records[1].path, "build/");
        EXPECT_EQ(status_entry_json("/p", records[1])["name"], "");
        // A name with blanks keeps them: the record holds exactly one blank after the letters.
        EXPECT_EQ(records[2].path, " lead blank ");
        // A rename that ends the output is read as a plain record.
        EXPECT_EQ(records[3].path, "last.txt");
        EXPECT_FALSE(records[3].original_path);
        auto entry = status_entry_json("/p/", records[0]);
        EXPECT_EQ(entry.dump(),
            R"({"path":"new.txt","absolutePath":"/p/new.txt","status":"R ","indexStatus":"R","worktreeStatus":" ","kind":"renamed","name":"new.txt","originalPath":"old.txt"})");
        // Letters that are not ASCII make no record: they could not be sent as text.
        EXPECT_TRUE(parse_status_z("\xBD\xC0 x\0"s, false).empty());
        // Invalid UTF-8 and a record without its NUL.
        auto odd = parse_status_z("?? caf\xE9\0?? tail"s, false);
        ASSERT_EQ(odd.size(), 2u);
        EXPECT_EQ(odd[0].path, "caf\xEF\xBF\xBD");
        EXPECT_EQ(odd[1].path, "tail");
    }

    TEST(GitText, UnquotesGitPaths)
    {
        EXPECT_EQ(unquote_git_path("\"caf\\303\\251.txt\""), "caf\xC3\xA9.txt");
        EXPECT_EQ(unquote_git_path("\"a\\tb\\\"c\\\\d\""), "a\tb\"c\\d");
        EXPECT_EQ(unquote_git_path("\"\"\"\""), "");
        EXPECT_EQ(unquote_git_path("'quoted'"), "quoted");
        EXPECT_EQ(unquote_git_path("keep\\a"), "keep\\a");
        EXPECT_EQ(unquote_git_path("\\777"), "\xEF\xBF\xBD");
        EXPECT_EQ(unquote_git_path("end\\"), "end\\");
    }

    TEST(GitText, SplitsDiffsByFileKeepingWholeNames)
    {
        auto text = "preamble\n"
                    "diff --git a/my file.txt b/my file.txt\nindex 1..2 100644\n--- a/my file.txt\t\n+++ b/my file.txt\t\n@@ -1 +1 @@\n-a\n+b\n"
                    "diff --git \"a/caf\\303\\251 x\" \"b/caf\\303\\251 x\"\n@@ -1 +1 @@\n-c\n+d\n"
                    "diff --git a/old name b/new name\nsimilarity index 90%\nrename from old name\nrename to new name\n"
                    "diff --git a/x b/\nlost\n"
                    "diff --git a/z.txt b/z.txt\r\n+z\r\n";
        auto files = split_diff_by_file(text);
        ASSERT_EQ(files.size(), 4u);
        EXPECT_EQ(files[0].first, "my file.txt");
        EXPECT_EQ(files[0].second.substr(0, 11), "diff --git ");
        EXPECT_EQ(files[1].first, "caf\xC3\xA9 x");
        EXPECT_EQ(files[2].first, "new name");
        EXPECT_EQ(files[3].first, "z.txt");
        EXPECT_EQ(files[3].second, "diff --git a/z.txt b/z.txt\n+z\n\n");
        EXPECT_TRUE(split_diff_by_file(" \n\t").empty());
    }

    TEST(GitText, CountsDiffLines)
    {
        auto [added, removed] = count_diff_lines("diff --git a/x b/x\n--- a/x\n+++ b/x\n+\n-\n++++plus\n+a\n-b\n context\n");
        EXPECT_EQ(added, 2u);
        EXPECT_EQ(removed, 2u);
    }

    TEST(GitText, ReadsNumstatWithRenamesAsTheirNewName)
    {
        auto records = parse_numstat_z("3\t1\ta b.txt\0" "-\t-\tpic.png\0" "0\t0\t\0old.txt\0new.txt\0" "x\t99999999999\tbad\0"s);
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].path, "a b.txt");
        EXPECT_EQ(records[0].added, 3);
        EXPECT_TRUE(records[1].binary);
        EXPECT_EQ(records[2].path, "new.txt");
        EXPECT_EQ(records[3].added, 0);
        EXPECT_EQ(records[3].removed, 0);
        EXPECT_EQ(parse_git_count("+7"), 7);
        EXPECT_EQ(parse_git_count("-2147483648"), INT32_MIN);
        EXPECT_EQ(parse_git_count("2147483648"), 0);
    }

    TEST(GitText, ReadsWorktreePorcelain)
    {
        auto entries = parse_worktree_porcelain("worktree /src/app\r\nbare\r\n\r\n"
                                                "worktree /src/app-x/\nHEAD abc\nbranch refs/heads/feature/x\nlocked reason\n\n"
                                                "worktree /w/r\nHEAD def\nbranch refs/remotes/origin/x\ndetached\nprunable gone\n\n"
                                                "HEAD only\n\nworktree /\n");
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(to_json(entries[0]).dump(),
            R"({"path":"/src/app","head":null,"branch":null,"detached":false,"isMain":true,"locked":false,"prunable":false})");
        EXPECT_EQ(entries[1].path, "/src/app-x");
        EXPECT_EQ(entries[1].branch, "feature/x");
        EXPECT_TRUE(entries[1].locked);
        EXPECT_FALSE(entries[2].branch);
        EXPECT_TRUE(entries[2].detached);
        EXPECT_TRUE(entries[2].prunable);
        EXPECT_EQ(entries[3].path, "/");
        EXPECT_EQ(prunable_worktree_paths(entries), std::vector<std::string> { "/w/r" });
        EXPECT_TRUE(parse_worktree_porcelain(" \n ").empty());
    }

    TEST(GitText, RefusesNamesRefsAgesAndSlugsBeforeGitRuns)
    {
        auto err = [](auto r) { return r ? std::string("ok") : r.error(); };
        EXPECT_EQ(err(validate_worktree_name("   ")), "worktree name is required");
        EXPECT_EQ(err(validate_worktree_name(".")), "invalid worktree name");
        EXPECT_EQ(err(validate_worktree_name("..")), "invalid worktree name");
        EXPECT_EQ(err(validate_worktree_name(std::string(64, 'a'))), "ok");
        EXPECT_EQ(err(validate_worktree_name(std::string(65, 'a'))), "worktree name too long (max 64)");
        EXPECT_EQ(err(validate_worktree_name("a/b")), "worktree name must not contain path separators");
        EXPECT_EQ(err(validate_worktree_name("a b")), "worktree name may only contain letters, digits, '.', '_' and '-'");
        EXPECT_EQ(err(validate_worktree_name("caf\xC3\xA9")), "worktree name may only contain letters, digits, '.', '_' and '-'");
        EXPECT_EQ(err(validate_worktree_name("-x")), "worktree name must not start with '-'");
        EXPECT_EQ(*validate_worktree_name(" feat-login "), "feat-login");

        EXPECT_EQ(*validate_branch_ref("  "), std::nullopt);
        EXPECT_EQ(*validate_branch_ref(std::string(256, 'r')), std::string(256, 'r'));
        EXPECT_EQ(validate_branch_ref(std::string(257, 'r')).error(), "branch / ref too long");
        EXPECT_EQ(validate_branch_ref("a\nb").error(), "invalid branch / ref");
        EXPECT_EQ(validate_branch_ref("--orphan").error(), "branch / ref must not start with '-'");

        EXPECT_EQ(**validate_max_age("2.weeks.ago"), "2.weeks.ago");
        EXPECT_EQ(validate_max_age("2 weeks").error(), "invalid max-age");
        EXPECT_EQ(validate_max_age("2-weeks").error(), "max-age may only contain letters, digits, '.' and '_'");
        EXPECT_EQ(validate_max_age("-now").error(), "max-age must not start with '-'");
        EXPECT_EQ(validate_max_age(std::string(65, 'a')).error(), "max-age too long");

        EXPECT_EQ(**validate_github_repo_slug(" owner/name "), "owner/name");
        for (auto bad : { "owner/name/extra", "owner/", "owner", "own er/name", "own\xC3\xA9r/name" })
            EXPECT_EQ(validate_github_repo_slug(bad).error(), "repo must be owner/name") << bad;
        EXPECT_EQ(validate_github_repo_slug("o/" + std::string(199, 'n')).error(), "repo too long");
        EXPECT_EQ(validate_github_repo_slug("-" + std::string(300, 'x')).error(), "repo must not start with '-'");
        EXPECT_EQ(*validate_github_repo_slug(""), std::nullopt);

        EXPECT_EQ(parse_worktree_layout(" SIBLING "), WorktreeLayout::sibling);
        EXPECT_EQ(parse_worktree_layout("other"), WorktreeLayout::cli);
        EXPECT_EQ(parse_worktree_layout(std::nullopt), WorktreeLayout::cli);
    }

    TEST(GitText, CountsPrunedLinesAndComparesPathsExactly)
    {
        EXPECT_EQ(count_pruned_lines("Removing worktrees/x: gone\nWOULD prune y\nwould \nother\n"), 2u);
        EXPECT_FALSE(same_path("", ""));
        EXPECT_TRUE(same_path("/a/b/", "/a/b"));
        // Linux keeps letter case apart: a forced removal never takes a worktree of another case.
        EXPECT_FALSE(same_path("/a/Repo", "/a/repo"));
        EXPECT_EQ(url_without_credentials("https://user:tok@host.test/o/r.git"), "https://host.test/o/r.git");
        EXPECT_EQ(url_without_credentials("git@host.test:o/r.git"), "git@host.test:o/r.git");
        EXPECT_EQ(redact_and_clip_output(std::string(5000, 'x')), std::string(4000, 'x') + "…");
    }

} // namespace
} // namespace pelmor::git
