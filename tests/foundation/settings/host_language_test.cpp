#include "foundation/settings/host_language.hpp"

#include "foundation/settings/settings.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    using test::ScopedEnv;
    using enum UiLanguage;

    TEST(HostLanguage, FromTheSetting)
    {
        struct Case {
            char const* locale;
            std::optional<UiLanguage> expected;
        };
        Case const cases[] = {
            { "zh-TW", TraditionalChinese },
            { "  ZH_tw\t", TraditionalChinese },
            { "zh-Hant", TraditionalChinese },
            { "zh", SimplifiedChinese },
            { "zh-CN", SimplifiedChinese },
            { "\u3000zh_hans\u3000", SimplifiedChinese },
            { "zh-HK", English },
            { "zh-SG", English },
            { "zh-Hant-TW", English },
            { "fr", English },
            { "ja", English },
            { "en-GB", English },
            { "", English },
            { "   ", English },
            { "System", std::nullopt },
            { " system ", std::nullopt },
        };
        for (auto const& c : cases)
            EXPECT_EQ(ui_language_from_setting(c.locale), c.expected) << "[" << c.locale << "]";
    }

    TEST(HostLanguage, FromTheEnvironment)
    {
        struct Case {
            std::optional<std::string> lc_all, lc_messages, lang;
            UiLanguage expected;
        };
        Case const cases[] = {
            { std::nullopt, std::nullopt, "zh_TW.UTF-8", TraditionalChinese },
            { std::nullopt, std::nullopt, "zh_CN.GB2312", SimplifiedChinese },
            { std::nullopt, std::nullopt, "zh_HK.UTF-8", TraditionalChinese },
            { std::nullopt, std::nullopt, "zh_MO", TraditionalChinese },
            { std::nullopt, std::nullopt, "zh_SG", SimplifiedChinese },
            { std::nullopt, std::nullopt, "zh_TW@stroke", SimplifiedChinese },
            { "", std::nullopt, "zh_CN.UTF-8", English },
            { std::nullopt, "en_US.UTF-8", "zh_CN.UTF-8", English },
            { "zh_TW\xff", std::nullopt, "zh_CN.UTF-8", SimplifiedChinese },
            { std::nullopt, std::nullopt, "C", English },
            { std::nullopt, std::nullopt, "POSIX", English },
            { std::nullopt, std::nullopt, "C.UTF-8", English },
            { std::nullopt, std::nullopt, std::nullopt, English },
        };
        for (auto const& c : cases) {
            ScopedEnv all("LC_ALL", c.lc_all);
            ScopedEnv messages("LC_MESSAGES", c.lc_messages);
            ScopedEnv lang("LANG", c.lang);
            EXPECT_EQ(ui_language_from_environment(), c.expected) << c.lang.value_or("-");
        }
    }

    TEST(HostLanguage, SettingThenEnvironment)
    {
        test::TempDir home;
        ScopedEnv gui("PELMOR_GUI_HOME", home.path().string());
        ScopedEnv all("LC_ALL", std::nullopt);
        ScopedEnv messages("LC_MESSAGES", std::nullopt);
        ScopedEnv lang("LANG", "zh_TW.UTF-8");
        EXPECT_EQ(ui_language(), TraditionalChinese) << "no settings file: the default \"system\"";
        AppSettings settings;
        settings.locale = "zh";
        ASSERT_TRUE(save_app_settings(settings));
        EXPECT_EQ(ui_language(), SimplifiedChinese);
        settings.locale = "";
        ASSERT_TRUE(save_app_settings(settings));
        EXPECT_EQ(ui_language(), English);
    }

} // namespace
} // namespace pelmor
