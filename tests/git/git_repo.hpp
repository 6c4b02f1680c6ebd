#pragma once

#include "platform/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmor::test {

// A repository made by the test with the real git, in a folder of its own.
struct GitRepo {
    TempDir dir;
    std::filesystem::path root = dir / "repo";

    explicit GitRepo(bool with_commit = true)
    {
        std::filesystem::create_directories(root);
        git({ "init", "-q", "-b", "main" });
        if (with_commit) {
            write("README.md", "hello\n");
            commit("first");
        }
    }

    std::string text() const { return root.string(); }

    // Runs git in the repository; its standard output.
    std::string git(std::vector<std::string> args) const
    {
        std::vector<std::string> all { "-C", root.string(), "-c", "user.name=t", "-c", "user.email=t@t", "-c",
            "commit.gpgsign=false" };
        all.insert(all.end(), args.begin(), args.end());
        auto run = platform::run_to_completion({ .program = "git", .args = all });
        EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_bytes : run.error().message);
        return run ? run->stdout_bytes : std::string();
    }

    void write(std::string const& rel, std::string const& content) const { write_file(root / rel, content); }

    void commit(std::string const& message) const
    {
        git({ "add", "-A" });
        git({ "commit", "-q", "-m", message });
    }
};

} // namespace pelmor::test
