#include "git/git_run.hpp"
#include "git/worktrees.hpp"
#include "git_repo.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace pelmor::git {
namespace {

    using test::GitRepo;

    TEST(GitWorktrees, ListsAddsRemovesAndPrunes)
    {
        GitRepo repo;
        auto root = repo.text();
        auto listed = *list_worktrees(root);
        ASSERT_TRUE(listed["available"].get<bool>());
        ASSERT_EQ(listed["worktrees"].size(), 1u);
        EXPECT_TRUE(listed["worktrees"][0]["isMain"].get<bool>());
        EXPECT_EQ(listed["worktrees"][0]["branch"], "main");
        EXPECT_TRUE(listed.contains("cliDovuHome"));
        EXPECT_EQ((*list_worktrees(repo.dir.path().string()))["reason"], "not a git repository");

        // Every rule refuses before git runs.
        EXPECT_EQ(add_worktree(root, "-b", std::nullopt, "sibling").error().message, "worktree name must not start with '-'");
        EXPECT_EQ(add_worktree(root, "ok", std::string("--detach"), "sibling").error().message,
            "branch / ref must not start with '-'");

        auto added = *add_worktree(root, "feat-login", std::string(" main "), std::string(" SIBLING "));
        auto expected_path = repo.dir.path().string() + "/repo-feat-login";
        EXPECT_EQ(added.dump(), R"({"path":")" + expected_path + R"(","name":"feat-login","startPoint":"main","branch":"feat-login"})");
        EXPECT_TRUE(std::filesystem::exists(expected_path + "/README.md"));
        EXPECT_EQ(add_worktree(root, "feat-login", std::nullopt, "sibling").error().message,
            "path already exists: " + expected_path);
        std::filesystem::create_directories(repo.dir / "repo-taken");
        EXPECT_EQ(add_worktree(root, "taken", std::nullopt, "sibling").error().message,
            "path already exists: " + expected_path.substr(0, expected_path.size() - 10) + "taken");

        repo.git({ "worktree", "lock", "--reason", "in use", expected_path });
        auto locked = *list_worktrees(root);
        ASSERT_EQ(locked["worktrees"].size(), 2u);
        EXPECT_TRUE(locked["worktrees"][1]["locked"].get<bool>());
        EXPECT_EQ(locked["worktrees"][1]["branch"], "feat-login");
        repo.git({ "worktree", "unlock", expected_path });

        // The main worktree is never removed; a path of another letter case is another path.
        EXPECT_EQ(remove_worktree(root, root + "/", true).error().message, "refusing to remove the main worktree");
        EXPECT_EQ(remove_worktree(root, repo.dir.path().string() + "/REPO-feat-login", true).error().message,
            "worktree not registered for this repository");
        test::write_file(expected_path + "/dirty.txt", "d");
        EXPECT_FALSE(remove_worktree(root, expected_path, false).has_value());
        auto removed = *remove_worktree(root, expected_path + "/", true);
        EXPECT_EQ(removed.dump(), R"({"path":")" + expected_path + R"(","forced":true})");
        EXPECT_FALSE(std::filesystem::exists(expected_path));

        // A worktree whose folder was deleted is prunable.
        ASSERT_TRUE(add_worktree(root, "gone", std::nullopt, "sibling"));
        std::filesystem::remove_all(repo.dir / "repo-gone");
        auto gone_path = repo.dir.path().string() + "/repo-gone";
        auto dry = *gc_worktrees(root, true, false, std::nullopt);
        EXPECT_EQ(dry["prunable"], nlohmann::json::array({ gone_path }));
        EXPECT_TRUE(dry["maxAge"].is_null());
        EXPECT_EQ(dry["prunedCount"], 1);
        EXPECT_EQ((*list_worktrees(root))["worktrees"].size(), 2u);
        EXPECT_EQ(gc_worktrees(root, false, false, std::string("1 day")).error().message, "invalid max-age");
        auto pruned = *gc_worktrees(root, false, true, std::nullopt);
        EXPECT_EQ(pruned["maxAge"], "now");
        EXPECT_EQ((*list_worktrees(root))["worktrees"].size(), 1u);
        EXPECT_EQ((*gc_worktrees(root, false, true, std::string("2.weeks.ago")))["maxAge"], "2.weeks.ago");
    }

    // A loopback HTTP peer: answers every request with `answer`, or never when it is empty.
    class LoopbackHttp {
    public:
        explicit LoopbackHttp(std::string answer)
            : m_answer(std::move(answer))
        {
            m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            socklen_t size = sizeof address;
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
            m_port = ntohs(address.sin_port);
            ::listen(m_listen, 8);
            m_thread = std::thread([this] { serve(); });
        }
        ~LoopbackHttp()
        {
            m_stop = true;
            ::shutdown(m_listen, SHUT_RDWR);
            m_thread.join();
            ::close(m_listen);
            for (int fd : m_held)
                ::close(fd);
        }
        int port() const { return m_port; }

    private:
        void serve()
        {
            for (int served = 0; served < 16 && !m_stop; ++served) {
                int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd < 0)
                    return;
                char buffer[4096];
                (void)::recv(fd, buffer, sizeof buffer, 0);
                if (m_answer.empty()) {
                    m_held.push_back(fd); // never answered
                    continue;
                }
                (void)::send(fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
                ::close(fd);
            }
        }
        std::string m_answer;
        int m_listen = -1;
        int m_port = 0;
        std::atomic<bool> m_stop { false };
        std::vector<int> m_held;
        std::thread m_thread;
    };

    struct GitPush : ::testing::Test {
        test::TempDir home;
        test::ScopedEnv home_env { "HOME", home.path().string() };
        test::ScopedEnv no_system { "GIT_CONFIG_NOSYSTEM", "1" };
        GitLimits saved = git_limits();
        void TearDown() override { set_git_limits(saved); }
    };

    TEST_F(GitPush, PushesToTheBareOriginAndReportsRefusals)
    {
        GitRepo repo;
        auto root = repo.text();
        auto none = *push_branch(root);
        EXPECT_EQ(none["reason"], "no origin remote");
        EXPECT_EQ(none["branch"], "main");
        EXPECT_FALSE(none["available"].get<bool>());

        auto bare = repo.dir / "origin.git";
        ASSERT_TRUE(platform::run_to_completion({ .program = "git", .args = { "init", "-q", "--bare", bare.string() } }));
        repo.git({ "remote", "add", "origin", bare.string() });
        auto pushed = *push_branch(root);
        EXPECT_TRUE(pushed["ok"].get<bool>()) << pushed.dump();
        EXPECT_EQ(pushed["remote"], bare.string());
        EXPECT_EQ(repo.git({ "rev-parse", "--abbrev-ref", "main@{upstream}" }), "origin/main\n");

        repo.git({ "checkout", "-q", "--detach" });
        auto detached = *push_branch(root);
        EXPECT_TRUE(detached["branch"].is_null());
        EXPECT_TRUE(detached["available"].get<bool>());
        EXPECT_FALSE(detached["ok"].get<bool>());
        EXPECT_FALSE(detached["reason"].get<std::string>().empty());
    }

    TEST_F(GitPush, NeverWaitsOnAPromptOrADeadRemote)
    {
        GitRepo repo;
        auto root = repo.text();
        LoopbackHttp refusing("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\nContent-Length: "
                              "0\r\nConnection: close\r\n\r\n");
        repo.git({ "remote", "add", "origin",
            "http://someone:hunter2secret@127.0.0.1:" + std::to_string(refusing.port()) + "/r.git" });
        auto refused = *push_branch(root);
        EXPECT_TRUE(refused["available"].get<bool>());
        EXPECT_FALSE(refused["ok"].get<bool>());
        EXPECT_EQ(refused["remote"], "http://127.0.0.1:" + std::to_string(refusing.port()) + "/r.git");
        EXPECT_EQ(refused.dump().find("hunter2secret"), std::string::npos) << refused.dump();

        LoopbackHttp silent("");
        repo.git({ "remote", "set-url", "origin", "http://127.0.0.1:" + std::to_string(silent.port()) + "/r.git" });
        auto limits = git_limits();
        limits.write = std::chrono::seconds(2);
        set_git_limits(limits);
        auto hung = push_branch(root);
        ASSERT_FALSE(hung.has_value());
        EXPECT_EQ(hung.error().message, "git timed out after 2s");
        EXPECT_EQ(test::child_process_count(), 0u);
    }

} // namespace
} // namespace pelmor::git
