#include "git/git_files.hpp"
#include "git/path_guard.hpp"
#include "git_repo.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pelmor::git {
namespace {

    using test::GitRepo;

    TEST(ProjectPathGuard, RefusesEveryWayOut)
    {
        GitRepo repo;
        auto root = repo.text();
        std::filesystem::create_directories(repo.dir / "outside");
        test::write_file(repo.dir / "outside" / "secret.txt", "secret");
        std::filesystem::create_directory_symlink(repo.dir / "outside", repo.root / "linked");
        test::write_file(repo.root / "a..b.txt", "x");
        std::string canonical = std::filesystem::canonical(repo.root).string();
        struct Case {
            std::string root, path, expect; // expect: the relative path or the refusal
        };
        for (auto const& c : std::vector<Case> {
                 { root, "./src/main.rs", "src/main.rs" },
                 { root, "././a", "a" },
                 { root, "a/./b", "a/b" },
                 { root, "a..b.txt", "a..b.txt" },
                 { root, canonical + "/a..b.txt", "path escapes project root" },
                 { root, "a/../b.txt", "path escapes project root" },
                 { root, "../x", "path escapes project root" },
                 { root, "/etc/hosts", "path outside project root" },
                 { root, canonical, "not a file path" },
                 { root, ".", "not a file path" },
                 { root, "./", "not a file path" },
                 { root, canonical + "/src/new.txt", "src/new.txt" },
                 // An absolute path through a link is canonicalised: it lands outside.
                 { root, canonical + "/linked/secret.txt", "path outside project root" },
                 // The relative route keeps the link; the file work below refuses it.
                 { root, "linked/secret.txt", "linked/secret.txt" },
                 { (repo.root / "README.md").string(), "x", "project not a directory" },
                 { "   ", "x", "empty path" },
                 { root, "", "empty path" },
             }) {
            auto guarded = project_relative_path_guard(c.root, c.path);
            EXPECT_EQ(guarded ? guarded->relative_path : guarded.error().message, c.expect) << c.path;
        }
    }

    TEST(DeleteProjectFile, DeletesOnlyConfirmedFilesInsideTheProject)
    {
        GitRepo repo;
        auto root = repo.text();
        std::filesystem::create_directories(repo.dir / "outside");
        test::write_file(repo.dir / "outside" / "keep.txt", "keep");
        std::filesystem::create_directory_symlink(repo.dir / "outside", repo.root / "linked");
        std::filesystem::create_symlink(repo.dir / "outside" / "keep.txt", repo.root / "keep-link");
        repo.write("notes.txt", "n");
        std::filesystem::create_directories(repo.root / "folder");

        auto unconfirmed = delete_project_file(root, "../anything", false);
        EXPECT_EQ(unconfirmed["reason"], "delete requires confirm");
        EXPECT_TRUE(unconfirmed["needsUntrackedConfirm"].get<bool>());
        EXPECT_TRUE(unconfirmed["relativePath"].is_null());

        EXPECT_EQ(delete_project_file(root, "linked/keep.txt", true)["reason"], "path escapes project root");
        EXPECT_EQ(delete_project_file(root, "keep-link", true)["reason"], "path escapes project root");
        EXPECT_TRUE(std::filesystem::exists(repo.dir / "outside" / "keep.txt"));

        EXPECT_EQ(delete_project_file(root, "folder", true)["reason"], "refusing to delete directory");
        EXPECT_TRUE(std::filesystem::is_directory(repo.root / "folder"));

        ASSERT_TRUE(platform::run_to_completion({ .program = "mkfifo", .args = { (repo.root / "pipe").string() } }));
        EXPECT_EQ(delete_project_file(root, "pipe", true)["reason"], "refusing to delete a special file");

        auto deleted = delete_project_file(root, "notes.txt", true);
        EXPECT_TRUE(deleted["ok"].get<bool>());
        EXPECT_EQ(deleted["action"], "deleted");
        EXPECT_FALSE(std::filesystem::exists(repo.root / "notes.txt"));
        EXPECT_TRUE(delete_project_file(root, "never-was.txt", true)["ok"].get<bool>());
    }

    TEST(GitCheckoutFile, RestoresTrackedAndDeletesConfirmedUntracked)
    {
        GitRepo repo;
        auto root = repo.text();
        repo.write("README.md", "changed\n");
        auto restored = *checkout_file(root, "README.md", false);
        EXPECT_EQ(restored.dump(), R"({"ok":true,"absolutePath":")" + std::filesystem::canonical(repo.root).string()
                + R"(/README.md","relativePath":"README.md","needsUntrackedConfirm":false,"reason":null,"action":"restored"})");
        EXPECT_EQ(test::read_file(repo.root / "README.md"), "hello\n");

        // Staged but not in HEAD: checkout fails, restore succeeds.
        repo.write("staged.txt", "s");
        repo.git({ "add", "staged.txt" });
        EXPECT_EQ((*checkout_file(root, "staged.txt", false))["action"], "restored");

        // A pattern is a name, not a pathspec: "*" restores nothing else.
        repo.write("README.md", "changed again\n");
        repo.write("*", "star");
        auto star = *checkout_file(root, "*", false);
        EXPECT_EQ(star["reason"], "untracked file requires confirm");
        EXPECT_EQ(test::read_file(repo.root / "README.md"), "changed again\n");

        repo.write("new.txt", "n");
        auto ask = *checkout_file(root, "new.txt", false);
        EXPECT_TRUE(ask["needsUntrackedConfirm"].get<bool>());
        EXPECT_TRUE(std::filesystem::exists(repo.root / "new.txt"));
        EXPECT_EQ((*checkout_file(root, "new.txt", true))["action"], "deleted");
        EXPECT_FALSE(std::filesystem::exists(repo.root / "new.txt"));

        std::filesystem::create_directories(repo.root / "dir");
        test::write_file(repo.root / "dir" / "f", "f");
        EXPECT_EQ((*checkout_file(root, "dir", true))["reason"], "refusing to delete untracked directory");
        EXPECT_EQ((*checkout_file(root, "ghost.txt", true))["action"], "deleted");
    }

    TEST(GitShowFile, ShowsHeadContentRefusingBinaryEarlyOnly)
    {
        GitRepo repo;
        auto root = repo.text();
        std::string near(8192, 'a');
        near[8191] = '\0';
        std::string late(8193, 'a');
        late[8192] = '\0';
        repo.write("near.bin", near);
        repo.write("late.bin", late);
        repo.write("big.txt", std::string(400'001, 'b'));
        repo.commit("files");
        EXPECT_EQ((*show_file(root, "near.bin"))["reason"], "binary file");
        auto later = *show_file(root, "late.bin");
        EXPECT_TRUE(later["available"].get<bool>());
        EXPECT_EQ(later["content"].get<std::string>().size(), 8193u);
        EXPECT_EQ((*show_file(root, repo.text() + "/big.txt"))["content"].get<std::string>().size(), 400'000u);
        repo.write("added.txt", "a");
        auto missing = *show_file(root, "added.txt");
        EXPECT_FALSE(missing["available"].get<bool>());
        EXPECT_EQ(missing["relativePath"], "added.txt");
        EXPECT_NE(missing["reason"].get<std::string>().find("added.txt"), std::string::npos);
        EXPECT_EQ((*show_file(root, root))["reason"], "not a file path");
    }

    TEST(ApplyFilePatch, WritesWholeFilesBeneathTheProjectOnly)
    {
        GitRepo repo;
        auto root = repo.text();
        std::filesystem::create_directories(repo.dir / "outside");
        std::filesystem::create_directory_symlink(repo.dir / "outside", repo.root / "linked");

        auto made = apply_file_patch(root, "deep/er/new.txt", "line\r\n");
        EXPECT_TRUE(made["ok"].get<bool>()) << made.dump();
        EXPECT_EQ(test::read_file(repo.root / "deep/er/new.txt"), "line\r\n");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(repo.root / "deep/er"), {}), 1);

        EXPECT_TRUE(apply_file_patch(root, "max.txt", std::string(max_patch_bytes, 'x'))["ok"].get<bool>());
        auto over = apply_file_patch(root, "over.txt", std::string(max_patch_bytes + 1, 'x'));
        EXPECT_EQ(over["reason"], "content too large (max 2097152 bytes)");
        EXPECT_FALSE(std::filesystem::exists(repo.root / "over.txt"));

        auto out = apply_file_patch(root, "linked/planted.txt", "x");
        EXPECT_EQ(out["reason"], "path escapes project root");
        auto out_new = apply_file_patch(root, "linked/sub/planted.txt", "x");
        EXPECT_EQ(out_new["reason"], "path escapes project root");
        EXPECT_TRUE(std::filesystem::is_empty(repo.dir / "outside"));

        // An executable keeps its bits.
        repo.write("run.sh", "#!/bin/sh\n");
        std::filesystem::permissions(repo.root / "run.sh", std::filesystem::perms(0755));
        EXPECT_TRUE(apply_file_patch(root, "run.sh", "#!/bin/sh\necho\n")["ok"].get<bool>());
        EXPECT_EQ(std::filesystem::status(repo.root / "run.sh").permissions(), std::filesystem::perms(0755));
    }

    TEST(ApplyFilePatch, RewritesOfOneFileNeverMix)
    {
        GitRepo repo;
        auto root = repo.text();
        std::vector<std::string> contents;
        for (char c : std::string("abcdefgh"))
            contents.push_back(std::string(300'000, c));
        std::vector<std::thread> writers;
        for (auto const& content : contents)
            writers.emplace_back([&, content] { EXPECT_TRUE(apply_file_patch(root, "same.txt", content)["ok"].get<bool>()); });
        for (auto& writer : writers)
            writer.join();
        auto final_text = test::read_file(repo.root / "same.txt");
        EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
    }

} // namespace
} // namespace pelmor::git
