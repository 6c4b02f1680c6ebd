// A saved-account write cut short by SIGKILL: a child process (this test binary again, in its
// writer role) saves two accounts over and over with large credentials; it is killed at once
// after a varying number of saves. Every file it leaves must read whole: the index, and each
// snapshot it names, holding one complete round's credentials, never a torn mix.
#include "account/saved_accounts.hpp"
#include "agent/config/cli_auth.hpp"
#include "foundation/child_run/child_run.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;

    constexpr char const* kill_writer_role = "PELMOR_TEST_ACCOUNT_WRITER";
    constexpr std::size_t kill_pad_bytes = 64 * 1024;

    // The agent tool's credentials of round `round` for one of two people: a padding of one
    // repeated letter, so that a mix of two rounds shows.
    std::string kill_round_credentials(int round)
    {
        auto const who = round % 2 == 0 ? std::string("alice") : std::string("bob");
        nlohmann::json entry = {
            { "key", "token-" + std::to_string(round) },
            { "email", who + "@example.com" },
            { "pad", std::string(kill_pad_bytes, static_cast<char>('a' + round % 26)) },
            { "round", round },
        };
        return nlohmann::json { { "pelmor", entry } }.dump();
    }

    // The writer role: saves until killed (or, left alone, for at most a minute).
    [[noreturn]] void run_account_writer()
    {
        auto const home = fs::path(std::getenv("PELMOR_HOME"));
        auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
            if (!write_private_file_atomically(home / "auth.json", kill_round_credentials(round)))
                std::_Exit(3);
            // As a sign-in does: the agent home's copy follows the agent tool's file.
            if (!sync_auth_to_agent_home())
                std::_Exit(3);
            auto saved = save_current_account_snapshot("round " + std::to_string(round));
            if (!saved) {
                std::fprintf(stderr, "save failed: %s\n", saved.error().message.c_str());
                std::_Exit(4);
            }
            std::printf("saved %d\n", round);
            std::fflush(stdout);
        }
        std::_Exit(0);
    }

    // Whether a snapshot is one whole round's credentials.
    ::testing::AssertionResult whole_round(fs::path const& file)
    {
        auto const text = test::read_file(file);
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded())
            return ::testing::AssertionFailure() << file << " does not parse (" << text.size() << " bytes)";
        auto const round = parsed["pelmor"].value("round", -1);
        if (round < 0 || text != kill_round_credentials(round))
            return ::testing::AssertionFailure() << file << " is not one round's credentials";
        return ::testing::AssertionSuccess();
    }

    TEST(SavedAccountsKill, AKilledSaveLeavesTheOldFilesOrTheNewOnesNeverATornOne)
    {
        if (std::getenv(kill_writer_role))
            run_account_writer();

        test::TempDir root;
        fs::create_directories(root / "cli");
        // The writer inherits these.
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (root / "app").string() };
        test::ScopedEnv cli_home { "PELMOR_HOME", (root / "cli").string() };
        test::ScopedEnv user { "HOME", (root / "user").string() };
        test::ScopedEnv bus { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus" };
        auto const self = fs::read_symlink("/proc/self/exe");
        for (int round = 0; round < 6; ++round) {
            ChildCommand command;
            command.program = self.string();
            command.arguments = { "--gtest_filter=SavedAccountsKill.*" };
            command.augmented_path = false;
            command.env = { { kill_writer_role, "1" } };
            auto child = start_child(command);
            ASSERT_TRUE(child) << child.error().message;
            // Killed right after a varying number of saves of this run: the next save is then
            // somewhere in its writes.
            int const wanted = 1 + round;
            int seen = 0;
            while (seen < wanted) {
                auto line = child->read_stdout_line(std::chrono::seconds(60));
                if (line.status != platform::ReadStatus::data) {
                    auto ended = child->wait_for(std::chrono::seconds(10));
                    FAIL() << "the writer stopped after " << seen << " saves, exit " << (ended ? ended->code : -1);
                }
                if (line.text.starts_with("saved "))
                    ++seen;
            }
            child->kill_group();
            ASSERT_TRUE(child->wait_for(std::chrono::seconds(30)));

            auto const accounts = root / "app" / "accounts";
            auto index = nlohmann::json::parse(test::read_file(accounts / "index.json"), nullptr, false);
            ASSERT_FALSE(index.is_discarded()) << "round " << round << ": the index is torn";
            auto const listed = load_saved_accounts_index();
            ASSERT_FALSE(listed.profiles.empty()) << "round " << round;
            ASSERT_LE(listed.profiles.size(), 2u) << "one profile per person";
            for (auto const& profile : listed.profiles)
                EXPECT_TRUE(whole_round(accounts / profile.id / "auth.json")) << "round " << round;
            // What a cut write leaves besides the files is only its own temporary name.
            for (auto const& entry : fs::recursive_directory_iterator(accounts)) {
                auto const name = entry.path().filename().string();
                if (entry.is_regular_file() && name != "index.json" && name != "auth.json")
                    EXPECT_NE(name.find(".tmp-"), std::string::npos) << entry.path();
            }
            EXPECT_TRUE(whole_round(root / "cli" / "auth.json"));
        }
    }

} // namespace
} // namespace pelmor
