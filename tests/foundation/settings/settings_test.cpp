#include "foundation/settings/settings.hpp"

#include "support/test_support.hpp"
#include "settings_objects.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pelmor {
namespace {

    using test::fixtures_dir;
    using test::read_file;

    using test::object_with;

    // An array holding the values of the first `count` keys of the default record.
    std::string array_of(int count, std::string const& first = "\"system\"", std::string const& fourth = "null")
    {
        std::string const values[] = { first, "\"system\"", "\"independent\"", fourth, "\"ask\"", "null", "\"high\"",
            "\"agent\"", "false", "false" };
        std::string text = "[";
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                text += ",";
            text += i < 10 ? values[i] : "false";
        }
        return text + "]";
    }

    struct ParseCase {
        char const* name;
        std::string text;
        std::optional<std::string> error; // nullopt: must read
    };

    class SettingsParse : public ::testing::TestWithParam<ParseCase> { };

    TEST_P(SettingsParse, MatchesTable)
    {
        auto const& c = GetParam();
        auto result = parse_app_settings(c.text);
        if (c.error) {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error().code, Errc::invalid_argument);
            EXPECT_EQ(result.error().message.substr(0, c.error->size()), *c.error) << result.error().message;
        } else {
            EXPECT_TRUE(result) << result.error().message;
        }
    }

    INSTANTIATE_TEST_SUITE_P(Cases, SettingsParse,
        ::testing::Values(ParseCase { "empty_object", "{}", "missing field `theme`" },
            ParseCase { "required_only", object_with(""), std::nullopt },
            ParseCase { "first_missing_in_declared_order",
                R"({"theme":"x","sessionDataMode":"x","permissionPolicy":"x","onboardingDone":true,"setupSkipped":true})",
                "missing field `locale`" },
            ParseCase { "key_case_counts", "{" + std::string(test::required_settings_keys).replace(1, 5, "Theme") + "}",
                "missing field `theme`" },
            ParseCase { "duplicate_even_if_equal", object_with(R"("mode":"agent")"), "duplicate field `mode`" },
            ParseCase { "duplicate_of_optional_key", object_with(R"("voiceId":"a","voiceId":"a")"),
                "duplicate field `voiceId`" },
            ParseCase { "unknown_keys_of_any_type", object_with(R"("x":{"y":[1,{"z":null}]},"w":[],"v":-1.5e3)"),
                std::nullopt },
            ParseCase { "unknown_key_with_malformed_value", object_with(R"("x":[1,])"), "parse error" },
            ParseCase { "null_theme", std::string(object_with("")).replace(9, 6, "null"),
                "invalid type: null, expected a string" },
            ParseCase { "null_optional_text", object_with(R"("manualCliPath":null)"), std::nullopt },
            ParseCase { "negative_count", object_with(R"("maxConcurrentAgents":-1)"),
                "invalid value: integer `-1`, expected u32" },
            ParseCase { "count_past_u32", object_with(R"("maxConcurrentAgents":4294967296)"),
                "invalid value: integer `4294967296`, expected u32" },
            ParseCase { "largest_count", object_with(R"("maxConcurrentAgents":4294967295)"), std::nullopt },
            ParseCase { "fractional_count", object_with(R"("maxConcurrentAgents":8.5)"),
                "invalid type: floating point `8.5`, expected u32" },
            ParseCase { "count_as_text", object_with(R"("maxConcurrentAgents":"8")"),
                "invalid type: string \"8\", expected u32" },
            ParseCase { "list_with_null", object_with(R"("allowedTools":["Read",null])"),
                "invalid type: null, expected a string" },
            ParseCase { "list_as_text", object_with(R"("allowedTools":"Read")"),
                "invalid type: string \"Read\", expected a sequence" },
            ParseCase {
                "flag_as_null", object_with(R"("closeToTray":null)"), "invalid type: null, expected a boolean" },
            ParseCase { "top_level_string", R"("x")", "invalid type: string \"x\", expected struct AppSettings" },
            ParseCase { "top_level_null", "null", "invalid type: null, expected struct AppSettings" },
            ParseCase { "array_of_ten", array_of(10), std::nullopt },
            ParseCase {
                "array_of_nine", array_of(9), "invalid length 9, expected struct AppSettings with 70 elements" },
            ParseCase { "array_null_fourth", array_of(10, "\"system\"", "null"), std::nullopt },
            ParseCase { "array_null_first", array_of(10, "null"), "invalid type: null, expected a string" },
            ParseCase { "white_space_only", " \n\t ", "parse error" }, ParseCase { "empty_text", "", "parse error" },
            ParseCase { "byte_order_mark", "\xEF\xBB\xBF" + object_with(""), "expected value at line 1 column 1" },
            ParseCase { "trailing_white_space", object_with("") + " \r\n\t", std::nullopt },
            ParseCase { "trailing_text", object_with("") + " x", "parse error" },
            ParseCase { "second_value", object_with("") + "{}", "parse error" },
            ParseCase { "invalid_utf8", object_with("\"voiceId\":\"\xff\""), "stream did not contain valid UTF-8" }),
        [](auto const& info) { return std::string(info.param.name); });

    TEST(SettingsRecord, RequiredKeysAloneTakeTheMissingValues)
    {
        auto settings = parse_app_settings(object_with(""));
        ASSERT_TRUE(settings);
        AppSettings expected;
        expected.theme = "dark";
        expected.locale = "en";
        expected.onboarding_done = true;
        expected.effort.reset();
        expected.pool_size_migrated = false;
        expected.stream_stall_default_migrated = false;
        expected.startup_new_chat_default_migrated = false;
        expected.effort_default_migrated = false;
        expected.workflows_default_migrated = false;
        EXPECT_EQ(*settings, expected);
    }

    TEST(SettingsRecord, ValuesAreHeldAsRead)
    {
        auto settings = parse_app_settings(object_with(
            R"("modelId":"","maxAgentTurns":0,"allowedTools":[],"theme2":1,"sessionDataMode2":"shared","voiceId":"")"));
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->model_id, std::optional<std::string>(""));
        EXPECT_EQ(settings->max_agent_turns, std::optional<std::uint32_t>(0));
        EXPECT_TRUE(settings->allowed_tools.empty());
        EXPECT_EQ(settings->voice_id, "");

        auto array = parse_app_settings(array_of(10, "\"system\"", "\"/opt/pelmor\""));
        ASSERT_TRUE(array);
        EXPECT_EQ(array->manual_cli_path, std::optional<std::string>("/opt/pelmor"));
        EXPECT_EQ(array->max_concurrent_agents, 8u);
        EXPECT_FALSE(array->pool_size_migrated);
        EXPECT_FALSE(array->effort_default_migrated);
    }

    AppSettings full_record()
    {
        AppSettings settings;
        settings.manual_cli_path = "C:/tools/pelmor \"cli\"\n";
        settings.model_id = "模型-1";
        settings.acp_server_addr = "tcp://127.0.0.1:7777";
        settings.max_agent_turns = 50;
        settings.disallowed_tools = { "Bash" };
        settings.allowed_tools = { "Read", "Edit" };
        settings.last_session_id = "s-1";
        settings.last_project_id = "p-1";
        settings.sidebar_collapsed_project_ids = { "p-2" };
        settings.agents_json = "{\"a\":1}\x01/";
        settings.proxy_url = "http://proxy:8080";
        settings.proxy_no_proxy = "localhost,127.0.0.1";
        settings.last_cli_checksum_verified = false;
        return settings;
    }

    TEST(SettingsRecord, WrittenFormMatchesTheGoldenFiles)
    {
        EXPECT_EQ(
            app_settings_file_text(AppSettings {}), read_file(fixtures_dir() / "settings" / "default_written.json"));
        EXPECT_EQ(app_settings_file_text(full_record()), read_file(fixtures_dir() / "settings" / "full_written.json"));
    }

    TEST(SettingsRecord, WrittenFormReadsBackAsTheSameRecord)
    {
        for (auto const& record : { AppSettings {}, full_record() }) {
            auto back = parse_app_settings(app_settings_file_text(record));
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_EQ(*back, record);
        }
    }

    // The array form of a whole written record, with `extra` more elements.
    std::string full_array(int extra)
    {
        auto object = nlohmann::ordered_json::parse(app_settings_file_text(full_record()));
        auto array = nlohmann::ordered_json::array();
        for (auto const& value : object)
            array.push_back(value);
        for (int i = 0; i < extra; ++i)
            array.push_back(false);
        return array.dump();
    }

    TEST(SettingsRecord, ArrayFormHoldsAtMostOneValuePerKey)
    {
        auto every = parse_app_settings(full_array(0));
        ASSERT_TRUE(every) << every.error().message;
        EXPECT_EQ(*every, full_record());
        auto one_more = parse_app_settings(full_array(1));
        ASSERT_FALSE(one_more);
        EXPECT_EQ(one_more.error().message, "trailing characters");
    }

    TEST(SettingsRecord, KeyIndexIsExact)
    {
        EXPECT_EQ(app_settings_key_index("theme"), 0u);
        EXPECT_EQ(app_settings_key_index("auditLedgerRetentionDays"), 69u);
        EXPECT_EQ(app_settings_key_index("Theme"), std::nullopt);
        EXPECT_EQ(app_settings_key(26), "maxAgentTurns");
    }

} // namespace
} // namespace pelmor
