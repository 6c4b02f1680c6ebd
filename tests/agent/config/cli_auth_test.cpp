/*
 * Checks how the credentials file auth.json is read into an AuthStatus, and how its bytes are
 * copied to the agent home. The tests write real files into a temporary tree, and the environment
 * variables set by the fixture steer the path lookups there. parse_auth_file and auth_json_token
 * are handed a path, while read_cli_auth_json, sync_auth_to_agent_home and clear_agent_home_auth
 * find theirs themselves. Steps within a test build on the files left by the steps before them, so
 * their order matters.
 */
#include "agent/config/cli_auth.hpp"

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::read_file;
    using test::write_file;

    // Member order matters: root is built first because the variables below take their paths from
    // it, and it is destroyed last, after they are gone.
    struct CliAuthHomes : ::testing::Test {
        test::TempDir root;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (root / "app").string() };
        test::ScopedEnv cli_home { "PELMOR_HOME", (root / "cli").string() };
        test::ScopedEnv user { "HOME", (root / "user").string() };
        test::ScopedEnv profile { "USERPROFILE", std::nullopt };
        fs::path cli_file() const { return root / "cli" / "auth.json"; }
    };

    TEST_F(CliAuthHomes, TheStatusOfEachShapeOfFile)
    {
        // One file content and the status it must give. With present false, parse_auth_file
        // returns no value and the remaining columns are not looked at.
        struct Row {
            char const* name;
            std::string content;
            bool present;
            bool signed_in;
            std::optional<std::string> email;
            std::optional<std::string> display_name;
            std::optional<std::string> user_id;
        };
        // An entry with a credential beats an earlier name: b is chosen over a in the first row,
        // and its email stands in for the missing display name. Without any credential the first
        // name wins, so a comes before z. A numeric user_id gives no id and does not fall back to
        // principal_id, which is used when user_id is absent. An empty key still counts as present
        // and so blocks access_token, but not refresh_token. Valid JSON of the wrong shape is a
        // signed-out status, not a failure.
        std::vector<Row> const rows {
            { "second entry by name holds the token",
                R"({"b":{"access_token":"t","email":"b@x"},"a":{"email":"a@x","first_name":" Ann ","last_name":""}})",
                true, true, "b@x", "b@x", std::nullopt },
            { "no credential anywhere: first by name", R"({"z":{"email":"z@x"},"a":{"first_name":"Ann","last_name":"Lee","user_id":7,"principal_id":"p"}})",
                true, false, std::nullopt, "Ann Lee", std::nullopt },
            { "flat file", R"({"key":"k","email":"e@x"})", true, false, std::nullopt, std::nullopt, std::nullopt },
            { "empty key hides access_token", R"({"a":{"key":"","access_token":"t","principal_id":"p"}})", true, false,
                std::nullopt, std::nullopt, "p" },
            { "refresh token alone signs in", R"({"a":{"key":"","refresh_token":"r"}})", true, true, std::nullopt,
                std::nullopt, std::nullopt },
            { "not JSON", "{nope", false, false, std::nullopt, std::nullopt, std::nullopt },
            { "not UTF-8", std::string("{\"a\":{\"key\":\"\xff\"}}"), false, false, std::nullopt, std::nullopt, std::nullopt },
            { "an array", "[1,2]", true, false, std::nullopt, std::nullopt, std::nullopt },
        };
        // Lives outside the loop so that it gathers the messages of all rows; the two unreadable
        // rows must between them produce both texts checked below.
        test::LogCapture log;
        for (auto const& row : rows) {
            write_file(cli_file(), row.content);
            auto status = parse_auth_file(cli_file());
            ASSERT_EQ(status.has_value(), row.present) << row.name;
            if (!status)
                continue;
            EXPECT_EQ(status->signed_in, row.signed_in) << row.name;
            EXPECT_EQ(status->email, row.email) << row.name;
            EXPECT_EQ(status->display_name, row.display_name) << row.name;
            EXPECT_EQ(status->user_id, row.user_id) << row.name;
        }
        EXPECT_FALSE(log.matching("account: read auth.json failed").empty());
        EXPECT_FALSE(log.matching("account: parse auth.json failed").empty());
        // Unset fields are written as null, not left out, and the text comparison pins the key
        // order too.
        EXPECT_EQ(auth_status_to_json(AuthStatus {}).dump(),
            R"({"signedIn":false,"authMode":null,"email":null,"displayName":null,"userId":null,"teamId":null,"principalType":null,"expiresAt":null,"expired":false,"hasRefresh":false,"oidcIssuer":null})");
    }

    TEST_F(CliAuthHomes, ExpiryAndTheBetterOfTwoFiles)
    {
        // The offset is part of the accepted format: this moment is 2000-12-31T16:00:00 in UTC,
        // long past.
        write_file(cli_file(), R"({"a":{"key":"k","expires_at":"2001-01-01T00:00:00+08:00"}})");
        EXPECT_TRUE(parse_auth_file(cli_file())->expired);
        // A date that cannot be read does not count as expired, and its text is passed on
        // unchanged.
        write_file(cli_file(), R"({"a":{"key":"k","expires_at":"tomorrow"}})");
        auto odd = parse_auth_file(cli_file());
        EXPECT_FALSE(odd->expired);
        EXPECT_EQ(odd->expires_at, "tomorrow");

        // PELMOR_HOME names the resolved path; without a file there both candidates are the
        // CLI home's one. With PELMOR_HOME elsewhere the signed-in file wins.
        test::ScopedEnv other_home { "PELMOR_HOME", (root / "other").string() };
        write_file(root / "other" / "auth.json", R"({"a":{"email":"unsigned@x"}})");
        // cli/auth.json still holds a key from the step above, yet the answer is signed out: that
        // path is no longer looked at once PELMOR_HOME points elsewhere.
        EXPECT_FALSE(read_cli_auth_json().signed_in);
        EXPECT_EQ(auth_json_token(root / "other" / "auth.json"), std::nullopt);
        write_file(root / "other" / "auth.json", R"({"a":{"access_token":"tok-1","email":"o@x"}})");
        EXPECT_EQ(read_cli_auth_json().email, "o@x");
        EXPECT_EQ(auth_json_token(root / "other" / "auth.json"), "tok-1");
    }

    TEST_F(CliAuthHomes, TheAgentHomeCopyIsOwnerOnlyAndWrittenOnlyWhenItDiffers)
    {
        test::LogCapture log;
        write_file(agent_home_auth_path(), "old copy");
        ASSERT_TRUE(sync_auth_to_agent_home());
        EXPECT_EQ(read_file(agent_home_auth_path()), "old copy") << "no source: the copy stays";

        write_file(cli_file(), R"({"a":{"key":"k"}})");
        // A stale copy is replaced by the exact bytes of the source, not by JSON written out anew.
        ASSERT_TRUE(sync_auth_to_agent_home());
        EXPECT_EQ(read_file(agent_home_auth_path()), R"({"a":{"key":"k"}})");
        struct stat info {};
        ASSERT_EQ(::stat(agent_home_auth_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The number of log messages stands for the number of writes: it is 1 here and must still
        // be 1 after the next sync.
        EXPECT_EQ(log.matching("account: synced auth.json to agent-home").size(), 1u);
        ASSERT_TRUE(sync_auth_to_agent_home());
        EXPECT_EQ(log.matching("account: synced auth.json to agent-home").size(), 1u) << "same bytes: no write";
        // Nothing but the file itself is left in the folder: no lock file, no temporary name.
        std::vector<std::string> names;
        for (auto const& item : fs::directory_iterator(agent_home_auth_path().parent_path()))
            names.push_back(item.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string> { "auth.json" });

        clear_agent_home_auth();
        EXPECT_FALSE(fs::exists(agent_home_auth_path()));
        EXPECT_EQ(log.matching("account: cleared agent-home auth.json").size(), 1u);
        // Clearing a copy that is already gone is silent, so the count stays at 1.
        clear_agent_home_auth();
        EXPECT_EQ(log.matching("account: cleared agent-home auth.json").size(), 1u);

        // A FIFO where the credentials should be is refused at once, never waited on.
        fs::remove(cli_file());
        ASSERT_EQ(::mkfifo(cli_file().c_str(), 0600), 0);
        EXPECT_FALSE(parse_auth_file(cli_file()).has_value());
        // An unreadable source is handled like a missing one: sync reports success and creates no
        // copy. The copy was cleared above, so a file here could come from this call alone.
        EXPECT_TRUE(sync_auth_to_agent_home());
        EXPECT_FALSE(fs::exists(agent_home_auth_path()));
    }

} // namespace
} // namespace pelmor
