#include "git/git_review.hpp"
#include "git_repo.hpp"

#include <gtest/gtest.h>

namespace pelmor::git {
namespace {

    using test::GitRepo;
    using json = nlohmann::ordered_json;

    json file_named(json const& bundle, std::string const& path)
    {
        for (auto const& file : bundle["files"])
            if (file["path"] == path)
                return file;
        return nullptr;
    }

    TEST(GitStatus, ListsChangesOfARealRepository)
    {
        GitRepo repo;
        repo.write("old.txt", "o\n");
        repo.commit("old");
        repo.git({ "mv", "old.txt", "new.txt" });
        repo.write("build/out.o", "x");
        repo.write("with blank.txt", "b");
        repo.write("caf\xC3\xA9.txt", "c");
        auto status = *git_status(repo.text());
        EXPECT_TRUE(status["available"].get<bool>());
        EXPECT_EQ(status["branch"], "main");
        std::map<std::string, json> by_path;
        for (auto const& entry : status["files"])
            by_path[entry["path"]] = entry;
        EXPECT_EQ(by_path["new.txt"]["originalPath"], "old.txt");
        EXPECT_EQ(by_path["new.txt"]["kind"], "renamed");
        EXPECT_EQ(by_path["build/"]["kind"], "untracked");
        EXPECT_EQ(by_path["with blank.txt"]["absolutePath"], repo.text() + "/with blank.txt");
        EXPECT_TRUE(by_path.contains("caf\xC3\xA9.txt"));

        repo.git({ "checkout", "-q", "--detach" });
        auto detached = *git_status(repo.text());
        EXPECT_TRUE(detached["branch"].is_null());
        EXPECT_TRUE(detached["available"].get<bool>());

        EXPECT_EQ((*git_status(repo.dir.path().string()))["reason"], "not a git repository");
        EXPECT_EQ((*git_status("  "))["reason"], "empty path");
        EXPECT_EQ((*git_status(repo.text() + "/README.md"))["reason"], "project not a directory");
    }

    TEST(GitStatus, KeepsTheFirst2000Of2500Changes)
    {
        GitRepo repo;
        for (int i = 0; i < 2500; ++i)
            test::write_file(repo.root / "many" / (std::to_string(10000 + i) + ".txt"), "x");
        repo.git({ "add", "many" });
        auto status = *git_status(repo.text());
        ASSERT_EQ(status["files"].size(), 2000u);
        EXPECT_EQ(status["files"][0]["path"], "many/10000.txt");
        EXPECT_EQ(status["files"][1999]["path"], "many/11999.txt");
        auto bundle = *git_review_bundle(repo.text());
        EXPECT_EQ(bundle["files"].size(), 2000u);
        EXPECT_EQ(bundle["totalAdded"], 2500);
    }

    TEST(GitFileDiff, DiffsTrackedUntrackedAndNothingOutside)
    {
        GitRepo repo;
        auto root = repo.text();
        repo.write("README.md", "hello\nworld\n");
        auto changed = *git_file_diff(root, root + "/README.md");
        EXPECT_TRUE(changed["available"].get<bool>());
        EXPECT_EQ(changed["relativePath"], "README.md");
        EXPECT_NE(changed["diff"].get<std::string>().find("+world"), std::string::npos);

        repo.write("fresh.txt", "a\nb\n");
        auto fresh = *git_file_diff(root, "fresh.txt");
        EXPECT_NE(fresh["diff"].get<std::string>().find("+a\n+b"), std::string::npos);

        repo.commit("all");
        EXPECT_EQ((*git_file_diff(root, "README.md"))["reason"], "no diff");
        std::filesystem::create_directories(repo.root / "folder");
        EXPECT_EQ((*git_file_diff(root, "folder"))["reason"], "no diff");
        EXPECT_EQ((*git_file_diff(root, root))["reason"], "not a file path");

        // No path outside the project is ever shown through the comparison with /dev/null.
        test::write_file(repo.dir / "outside" / "secret.txt", "secret\n");
        std::filesystem::create_directory_symlink(repo.dir / "outside", repo.root / "linked");
        auto outside_abs = (repo.dir / "outside" / "secret.txt").string();
        for (auto path : { outside_abs, std::string("linked/secret.txt"), std::string("../outside/secret.txt") }) {
            auto reply = *git_file_diff(root, path);
            EXPECT_FALSE(reply["available"].get<bool>()) << path;
            EXPECT_TRUE(reply["diff"].is_null()) << path;
        }

        GitRepo empty(false);
        empty.write("first.txt", "one\n");
        auto no_commit = *git_file_diff(empty.text(), "first.txt");
        EXPECT_TRUE(no_commit["available"].get<bool>());
        EXPECT_NE(no_commit["diff"].get<std::string>().find("+one"), std::string::npos);

        repo.write("big.txt", std::string(500'000, 'x'));
        EXPECT_EQ((*git_file_diff(root, "big.txt"))["diff"].get<std::string>().size(), 400'000u);
    }

    TEST(GitReviewBundle, GathersEveryChangeOnce)
    {
        GitRepo repo;
        auto root = repo.text();
        repo.write("old name.txt", "1\n2\n3\n");
        repo.write("pic.bin", std::string("\0\1\2", 3));
        repo.write("words.txt", "plain\n");
        repo.commit("base");
        repo.git({ "mv", "old name.txt", "new name.txt" });
        repo.write("new name.txt", "1\n2\n3\n4\n");
        repo.write("pic.bin", std::string("\0\1\3", 3));
        repo.write("words.txt", "Binary files are mentioned\n");
        repo.write("my notes.txt", "a\nb\n");
        std::string nul_late(9000, 'x');
        nul_late[8999] = '\0';
        repo.write("late-nul.txt", nul_late);
        std::string nul_early(200, 'x');
        nul_early[100] = '\0';
        repo.write("early-nul.txt", nul_early);
        repo.write("huge.txt", std::string(131'073, 'h'));
        test::write_file(repo.dir / "outside" / "secret.txt", "secret\n");
        std::filesystem::create_symlink(repo.dir / "outside" / "secret.txt", repo.root / "leak.txt");

        // A FIFO among the new files is never opened for its diff.
        ASSERT_TRUE(platform::run_to_completion({ .program = "mkfifo", .args = { (repo.root / "pipe").string() } }));

        auto bundle = *git_review_bundle(root);
        ASSERT_TRUE(bundle["available"].get<bool>());
        EXPECT_TRUE(file_named(bundle, "pipe")["diff"].is_null());
        EXPECT_EQ(bundle["branch"], "main");
        EXPECT_TRUE(bundle["upstream"].is_null());

        // The rename: one entry under its new name, none for a phantom "old => new".
        auto renamed = file_named(bundle, "new name.txt");
        ASSERT_FALSE(renamed.is_null()) << bundle.dump();
        EXPECT_EQ(renamed["status"], "RM"); // renamed in the index, then changed: "modified"
        EXPECT_EQ(renamed["kind"], "modified");
        EXPECT_EQ(renamed["added"], 1);
        EXPECT_NE(renamed["diff"].get<std::string>().find("+4"), std::string::npos);
        for (auto const& file : bundle["files"])
            EXPECT_EQ(file["path"].get<std::string>().find("=>"), std::string::npos) << file["path"];
        EXPECT_TRUE(file_named(bundle, "old name.txt").is_null());

        EXPECT_TRUE(file_named(bundle, "pic.bin")["binary"].get<bool>());
        EXPECT_TRUE(file_named(bundle, "words.txt")["binary"].get<bool>());

        auto notes = file_named(bundle, "my notes.txt");
        EXPECT_EQ(notes["added"], 3);
        EXPECT_EQ(notes["diff"], "diff --git a/my notes.txt b/my notes.txt\nnew file mode 100644\n--- /dev/null\n+++ b/my "
                                 "notes.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+\n");
        EXPECT_FALSE(file_named(bundle, "late-nul.txt")["diff"].is_null());
        EXPECT_TRUE(file_named(bundle, "early-nul.txt")["binary"].get<bool>());
        auto huge = file_named(bundle, "huge.txt");
        EXPECT_TRUE(huge["diff"].is_null());
        EXPECT_FALSE(huge["binary"].get<bool>());
        // A link that leads out of the project is not read.
        EXPECT_TRUE(file_named(bundle, "leak.txt")["diff"].is_null());

        std::int64_t added = 0;
        for (auto const& file : bundle["files"])
            added += file["added"].get<std::int64_t>();
        EXPECT_EQ(bundle["totalAdded"], added);
        auto paths = std::vector<std::string>();
        for (auto const& file : bundle["files"])
            paths.push_back(file["path"]);
        EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));

        EXPECT_EQ((*git_review_bundle(repo.dir.path().string())).dump(),
            R"({"available":false,"branch":null,"upstream":null,"files":[],"totalAdded":0,"totalRemoved":0,"reason":"not a git repository"})");
    }

} // namespace
} // namespace pelmor::git
