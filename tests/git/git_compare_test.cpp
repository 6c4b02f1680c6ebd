#include "git/compare.hpp"
#include "git/worktrees.hpp"
#include "git_repo.hpp"

#include <gtest/gtest.h>

namespace pelmor::git {
namespace {

    using test::GitRepo;

    TEST(WorktreeCompare, ReadsNameStatusLines)
    {
        auto entries = parse_name_status("M\ta.txt\r\nR087\told name\tnew name\nC\t\t\nA\t\"caf\\303\\251\"\nM\t\nD only\n");
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[1].status, "R087");
        EXPECT_EQ(entries[1].path, "new name");
        EXPECT_EQ(entries[1].old_path, "old name");
        EXPECT_EQ(entries[2].path, "caf\xC3\xA9");
        EXPECT_EQ(entries[3].path, "only");
    }

    TEST(WorktreeCompare, ListsTheOtherBranchsChangesSinceTheyParted)
    {
        GitRepo repo;
        auto root = repo.text();
        repo.write("keep.txt", "1\n2\n3\n4\n5\n6\n7\n8\n");
        repo.commit("base");
        auto added = *add_worktree(root, "other", std::nullopt, "sibling");
        std::string other = added["path"];
        auto git_other = [&](std::vector<std::string> args) {
            args.insert(args.begin(), { "-C", other, "-c", "user.name=t", "-c", "user.email=t@t" });
            auto run = platform::run_to_completion({ .program = "git", .args = args });
            ASSERT_TRUE(run && run->status.success());
        };
        git_other({ "mv", "keep.txt", "kept.txt" });
        test::write_file(std::filesystem::path(other) / "fresh.txt", "f\n");
        git_other({ "add", "-A" });
        git_other({ "commit", "-q", "-m", "other work" });
        repo.write("base-only.txt", "b\n");
        repo.commit("base work");

        auto compared = *compare_worktrees(root, other, std::nullopt, std::nullopt);
        ASSERT_TRUE(compared["available"].get<bool>()) << compared.dump();
        ASSERT_EQ(compared["entries"].size(), 2u);
        EXPECT_EQ(compared["entries"][0].dump(), R"({"status":"A","path":"fresh.txt","oldPath":null})");
        EXPECT_EQ(compared["entries"][1]["oldPath"], "keep.txt");
        EXPECT_EQ(compared["total"], 2);

        auto named = *compare_worktrees(root, other, std::string("main"), std::string("other"));
        EXPECT_EQ(named["baseRef"], "main");
        EXPECT_EQ(named["otherRef"], "other");
        for (auto bad : { "no-such-branch", "main..other", "a\nb" })
            EXPECT_EQ((*compare_worktrees(root, other, std::string(bad), std::nullopt))["reason"], "could not resolve refs") << bad;

        EXPECT_EQ((*compare_worktrees(root, root + "/", std::nullopt, std::nullopt))["reason"], "same_path");
        EXPECT_EQ((*compare_worktrees(root, "", std::nullopt, std::nullopt))["reason"], "missing_path");
        GitRepo clone;
        EXPECT_EQ((*compare_worktrees(root, clone.text(), std::nullopt, std::nullopt))["reason"], "not same repository");
    }

} // namespace
} // namespace pelmor::git
