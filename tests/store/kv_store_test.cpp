#include "store/kv_store.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    TEST(KvStore, SetSaveReloadAndRefusedPaths)
    {
        test::TempDir root;
        test::ScopedEnv data("XDG_DATA_HOME", root.path().string());
        nlohmann::json args { { "path", "prefs.json" }, { "key", "zoom" }, { "value", 1.25 } };
        ASSERT_TRUE(kv_store_operation("set", args).has_value());
        EXPECT_EQ(kv_store_operation("get", args).value(), 1.25);
        EXPECT_EQ(kv_store_operation("length", args).value(), 1);
        ASSERT_TRUE(kv_store_operation("save", args).has_value());
        auto saved = nlohmann::json::parse(test::read_file(root / "com.pelmor.gui" / "prefs.json"));
        EXPECT_EQ(saved["zoom"], 1.25);
        ASSERT_TRUE(kv_store_operation("clear", args).has_value());
        EXPECT_EQ(kv_store_operation("has", args).value(), false);
        ASSERT_TRUE(kv_store_operation("reload", args).has_value());
        EXPECT_EQ(kv_store_operation("entries", args).value().dump(), R"([["zoom",1.25]])");
        for (auto const* bad : { "../escape.json", "/etc/passwd", "", "a/../../b" })
            EXPECT_FALSE(kv_store_operation("get", { { "path", bad }, { "key", "k" } }).has_value()) << bad;
        EXPECT_FALSE(kv_store_operation("explode", args).has_value());
    }

} // namespace
} // namespace pelmor
