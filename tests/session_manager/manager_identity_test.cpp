#include "session_manager/manager.hpp"

#include "support/acp_harness.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    using nlohmann::json;

    TEST(SessionToolIdentity, LaterUpdatesWithoutANameGetTheRememberedOne)
    {
        acp::test::IoThread io;
        SessionManager manager(io.executor());
        record_tool_identity(manager, "chat", "t1", " Read file ", " read ",
            json::parse(R"({"toolName":" read_file ","rawInput":{"path":" /src/a.rs "}})"));
        auto found = lookup_tool_identity(manager, "chat", "t1", "tool", "");
        EXPECT_EQ(found.title, "Read file");
        EXPECT_EQ(found.kind, "read");
        EXPECT_EQ(found.tool_name, "read_file");
        EXPECT_EQ(found.primary_argument, "/src/a.rs");
        // A named title or kind passed in wins, untrimmed.
        found = lookup_tool_identity(manager, "chat", "t1", " Edit ", "TOOL");
        EXPECT_EQ(found.title, " Edit ");
        EXPECT_EQ(found.kind, "read");
        // Another chat, or an unknown call, gets back what it passed.
        found = lookup_tool_identity(manager, "other", "t1", "tool", "");
        EXPECT_EQ(found.title, "tool");
        EXPECT_EQ(found.tool_name, "");
        EXPECT_FALSE(found.primary_argument);

        // A later event replaces the entry whole: its empty title drops the old one, and the
        // tool name stands in. A toolName that is not a string hides tool_name.
        record_tool_identity(manager, "chat", "t1", "", "", json::parse(R"({"toolName":"grep"})"));
        found = lookup_tool_identity(manager, "chat", "t1", "", "");
        EXPECT_EQ(found.title, "grep");
        EXPECT_EQ(found.kind, "grep");
        EXPECT_FALSE(found.primary_argument);
        record_tool_identity(manager, "chat", "t2", "", "", json::parse(R"({"toolName":5,"tool_name":"x"})"));
        EXPECT_EQ(lookup_tool_identity(manager, "chat", "t2", "", "").tool_name, "") << "nothing was recorded";
    }

    TEST(SessionToolIdentity, AChatRemembersTwoThousandCalls)
    {
        acp::test::IoThread io;
        SessionManager manager(io.executor());
        for (int i = 0; i < 2000; ++i)
            record_tool_identity(manager, "chat", "call-" + std::to_string(i), "Title", "kind", json::object());
        record_tool_identity(manager, "chat", "call-2000", "New", "kind", json::object());
        EXPECT_EQ(lookup_tool_identity(manager, "chat", "call-2000", "", "").title, "") << "not remembered";
        record_tool_identity(manager, "chat", "call-7", "Renamed", "kind", json::object());
        EXPECT_EQ(lookup_tool_identity(manager, "chat", "call-7", "", "").title, "Renamed") << "still updated";
        EXPECT_EQ((*manager.tool_identities())["chat"].size(), 2000u);
    }

} // namespace
} // namespace pelmor
