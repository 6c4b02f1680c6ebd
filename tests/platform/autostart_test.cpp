/*
 * Takes one autostart entry through enable, query and disable under a temporary XDG_CONFIG_HOME,
 * each step relying on the state the last one left.
 */
#include "platform/autostart.hpp"

#include "foundation/desktop/autostart.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    TEST(PlatformAutostart, EnableQueryDisable)
    {
        test::TempDir root;
        test::ScopedEnv config("XDG_CONFIG_HOME", root.path().string());
        EXPECT_EQ(platform::autostart_is_enabled(), false);
        ASSERT_TRUE(autostart_enable("/opt/pelmor gui/pelmor-gui").has_value());
        EXPECT_EQ(platform::autostart_is_enabled(), true);
        auto entry = test::read_file(root / "autostart" / "com.pelmor.gui.desktop");
        // The path holds a space, so Exec must quote it to keep it one argument.
        EXPECT_NE(entry.find("Exec=\"/opt/pelmor gui/pelmor-gui\"\n"), std::string::npos) << entry;
        ASSERT_TRUE(autostart_disable().has_value());
        EXPECT_EQ(platform::autostart_is_enabled(), false);
        // Disabling what is already disabled succeeds too.
        EXPECT_TRUE(autostart_disable().has_value());
        // An entry that exists but says Hidden=true counts as disabled.
        test::write_file(root / "autostart" / "com.pelmor.gui.desktop", "[Desktop Entry]\nHidden=true\n");
        EXPECT_EQ(platform::autostart_is_enabled(), false);
    }

} // namespace
} // namespace pelmor
