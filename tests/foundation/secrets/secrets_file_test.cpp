/*
 * Pins down how secrets.json is parsed and written. Reading never reports an error in these cases:
 * text that breaks a rule yields the empty record, even if other fields in it were valid. Writing
 * is checked for its exact text, its permissions and the error it returns, and a written record
 * must read back equal.
 */
#include "foundation/secrets/secrets_file.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pelmor {
namespace {

    using test::read_file;
    using test::TempDir;
    using test::write_file;

    // One input text and the record it must give; the name labels a failure in the loop.
    struct SecretsCase {
        char const* name;
        std::string text;
        SecretsFile expected;
    };

    // The arguments follow the field order of SecretsFile, which is also the element order of the
    // array form of the file.
    SecretsFile record(std::optional<std::string> official, std::optional<std::string> relay_url,
        std::optional<std::string> relay, std::optional<std::string> model, bool has_official, bool has_relay)
    {
        return SecretsFile { official, relay_url, relay, model, has_official, has_relay };
    }

    // Keys may be null but flags may not, and one wrong type discards the whole record. A repeated
    // known name is rejected even with equal values, while unknown names are skipped with whatever
    // they contain. Names are case-sensitive, so OfficialApiKey counts as unknown.
    TEST(SecretsFileRecord, ReadingRules)
    {
        SecretsFile const empty;
        // Arrays fill the fields by position. Four elements leave both flags false and a fifth
        // sets keychainHasOfficial, but three or seven are rejected. White space after the value
        // is allowed; other text there, or a byte order mark in front, is not.
        SecretsCase const cases[] = {
            { "empty_file", "", empty },
            { "white_space", " \n\t", empty },
            { "empty_object", "{}", empty },
            { "null_key_with_flag", R"({"officialApiKey":null,"keychainHasOfficial":true})",
                record(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false) },
            { "null_flag_loses_everything", R"({"officialApiKey":"sk-1","keychainHasRelay":null})", empty },
            { "number_as_key", R"({"relayApiKey":5})", empty },
            { "duplicate", R"({"defaultModel":"m","defaultModel":"m"})", empty },
            { "foreign_nested_key", R"({"x":{"y":[1,2]},"defaultModel":"m"})",
                record(std::nullopt, std::nullopt, std::nullopt, "m", false, false) },
            { "capitalised_key", R"({"OfficialApiKey":"sk"})", empty },
            { "array_of_four", R"(["sk-o",null,"sk-r",null])",
                record("sk-o", std::nullopt, "sk-r", std::nullopt, false, false) },
            { "array_of_five", R"([null,null,null,null,true])",
                record(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false) },
            { "array_of_three", R"([null,null,null])", empty },
            { "array_of_seven", R"([null,null,null,null,true,true,true])", empty },
            { "trailing_line_breaks", "{\"defaultModel\":\"m\"}\r\n  \n",
                record(std::nullopt, std::nullopt, std::nullopt, "m", false, false) },
            { "trailing_text", "{\"defaultModel\":\"m\"} x", empty },
            { "byte_order_mark", "\xEF\xBB\xBF{\"defaultModel\":\"m\"}", empty },
            { "empty_key_text", R"({"officialApiKey":""})",
                record("", std::nullopt, std::nullopt, std::nullopt, false, false) },
            { "invalid_utf8", "{\"defaultModel\":\"\xff\"}", empty },
            { "top_level_string", R"("sk")", empty },
        };
        TempDir dir;
        // Each case overwrites the same file, so no case may depend on the one before.
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            write_file(dir / "secrets.json", c.text);
            EXPECT_EQ(read_secrets_file_at(dir / "secrets.json"), c.expected);
        }
        // A missing file reads the same as an empty one.
        EXPECT_EQ(read_secrets_file_at(dir / "missing.json"), empty);
    }

    TEST(SecretsFileRecord, WrittenFormIsExactOwnerOnlyAndReadsBack)
    {
        TempDir dir;
        // The folder "deeper" does not exist yet, so the writer has to create it.
        auto path = dir / "deeper" / "secrets.json";
        ASSERT_TRUE(write_secrets_file(path, SecretsFile {}));
        // Absent keys are written as null rather than left out, and there is no line break at the
        // end.
        EXPECT_EQ(read_file(path),
            "{\n  \"officialApiKey\": null,\n  \"relayBaseUrl\": null,\n  \"relayApiKey\": null,\n"
            "  \"defaultModel\": null,\n  \"keychainHasOfficial\": false,\n  \"keychainHasRelay\": false\n}");
        struct stat info { };
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits, leaving 0600: read and write for the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The writer's lock file beside it (and any temporary file left) is owner-only too.
        for (auto const& entry : std::filesystem::directory_iterator(path.parent_path())) {
            ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
        }

        // Covers a quote that needs escaping, text outside ASCII and an empty key, which must not
        // come back as null. This write also replaces an existing file.
        auto full = record("sk-\"o\"", "https://relay.example/v1", "", "模型", true, false);
        ASSERT_TRUE(write_secrets_file(path, full));
        EXPECT_EQ(read_secrets_file_at(path), full);
    }

    // A regular file stands where the folder should be, so creating it fails with ENOTDIR, number
    // 20 on Linux, and the caller receives the system's text.
    TEST(SecretsFileRecord, FolderThatCannotBeCreatedIsReported)
    {
        TempDir dir;
        write_file(dir / "file", "");
        auto result = write_secrets_file(dir / "file" / "secrets.json", SecretsFile {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Not a directory (os error 20)");
    }

    // Without a path argument the reader takes the folder from PELMOR_GUI_HOME, so the variable is
    // set before the call.
    TEST(SecretsFileRecord, ReadFromTheApplicationHome)
    {
        TempDir home;
        test::ScopedEnv gui_home("PELMOR_GUI_HOME", home.path().string());
        write_file(home / "secrets.json", R"({"relayBaseUrl":"https://r"})");
        EXPECT_EQ(read_secrets_file().relay_base_url, std::optional<std::string>("https://r"));
        // Nothing in the test creates this folder; it appears as a side effect of resolving the
        // home during the read.
        EXPECT_TRUE(std::filesystem::is_directory(home / "sessions"));
    }

} // namespace
} // namespace pelmor
