#include "session_events/tool_steps.hpp"

#include "store/messages.hpp"
#include "store/sessions_index.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    // A step that is not written because the stored label is already as rich stays quiet; a
    // step whose write fails leaves a warning instead of vanishing.
    TEST(ToolSteps, AFailedWriteIsLoggedAndAnUnchangedStepIsNot)
    {
        test::TempDir home;
        test::ScopedEnv env { "PELMOR_GUI_HOME", home.path().string() };
        auto meta = create_session_record(std::nullopt, std::nullopt, false);
        ASSERT_TRUE(meta) << meta.error().message;

        test::LogCapture log("warn");
        store_tool_step(meta->id, "call-1", "completed", "Read src/main.cpp", now_utc());
        store_tool_step(meta->id, "call-1", "completed", "Read", now_utc());
        ASSERT_EQ(load_session_messages(meta->id).size(), 1u);
        EXPECT_TRUE(log.matching("storing the tool step").empty());

        ASSERT_TRUE(delete_session_record(meta->id));
        store_tool_step(meta->id, "call-2", "failed", "Run tests", now_utc());
        EXPECT_EQ(log.matching("storing the tool step failed").size(), 1u);
    }

} // namespace
} // namespace pelmor
