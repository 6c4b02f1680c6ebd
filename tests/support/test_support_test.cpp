/*
 * Uses the helpers inside an inner scope, then checks after it that their destructors undid
 * everything.
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor::test {
namespace {

    TEST(TestSupport, TempDirAndScopedEnvCleanUpAfterThemselves)
    {
        // Outlives the block, so the deleted directory's path can still be checked.
        std::filesystem::path kept;
        {
            TempDir dir;
            kept = dir.path();
            write_file(dir / "a" / "b.txt", "hello");
            EXPECT_EQ(read_file(dir / "a" / "b.txt"), "hello");
            ScopedEnv env("PELMOR_TEST_SUPPORT_VAR", "1");
            EXPECT_STREQ(std::getenv("PELMOR_TEST_SUPPORT_VAR"), "1");
        }
        EXPECT_FALSE(std::filesystem::exists(kept));
        // Holds only if the variable was unset beforehand, since the old value is restored.
        EXPECT_EQ(std::getenv("PELMOR_TEST_SUPPORT_VAR"), nullptr);
    }

} // namespace
} // namespace pelmor::test
