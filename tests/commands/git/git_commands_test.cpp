/*
 * Sends git commands by name through the dispatcher to one temporary repository and checks the
 * JSON or the error text that comes back. The steps share that repository: the status is read
 * before apply_file_patch writes src/a.txt, while new.txt is the one file the test has added.
 */
#include "commands/command_call.hpp"
#include "git/git_repo.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    using json = nlohmann::json;

    TEST(GitCommands, AnswerThroughTheDispatcher)
    {
        test::GitRepo repo;
        AppHandle app;
        repo.write("new.txt", "n\n");
        auto status = test::call_ok(app, "git_status", json { { "projectPath", repo.text() } });
        EXPECT_EQ(status["files"][0]["path"], "new.txt");
        auto listed = test::call_ok(app, "git_worktrees_list", json { { "projectPath", repo.text() } });
        // The main worktree is itself an entry, so a repository without linked worktrees lists
        // one.
        EXPECT_EQ(listed["worktrees"].size(), 1u);
        // A required flag is required; an error text is the command's failure.
        test::call_error(app, "git_worktree_gc", json { { "projectPath", repo.text() } });
        EXPECT_EQ(test::call_error(app, "git_worktree_remove", json { { "projectPath", repo.text() }, { "worktreePath", repo.text() } }),
            "refusing to remove the main worktree");
        auto written = test::call_ok(app, "apply_file_patch",
            json { { "projectPath", repo.text() }, { "path", "src/a.txt" }, { "content", "a" } });
        EXPECT_TRUE(written["ok"].get<bool>());
        // Both sides name one path, which the answer reports as its reason.
        auto compared = test::call_ok(app, "git_worktree_compare", json { { "basePath", repo.text() }, { "otherPath", repo.text() } });
        EXPECT_EQ(compared["reason"], "same_path");
    }

} // namespace
} // namespace pelmor
