/*
 * Checks a strict Base64 decoder and an unpadded URL-safe encoder against exact results. The
 * decoder's cases form one table, where a row gives either the decoded bytes or the exact text of
 * the refusal. The encoder is tried on short literals, then on every byte value by turning its
 * output back into standard form for the decoder. Random tokens cannot be predicted, so they are
 * held to a length, an alphabet and being different from each other.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelmor {
namespace {

    struct Base64Case {
        std::string input;
        std::optional<std::string> decoded; // nullopt: refused
        std::string error = {};
    };

    TEST(DecodeBase64Strict, Table)
    {
        // Symbols are reported by character code and offsets count from zero, so the space in "aG
        // k=" is symbol 32 at offset 2. In "aGl=" the l has value 37, binary 100101, and its last
        // two bits fall outside the two decoded bytes.
        std::vector<Base64Case> const cases = {
            { "", std::string() },
            { "aGk=", std::string("hi") },
            { "aGV5", std::string("hey") },
            { "AA==", std::string(1, '\0') },
            { "+/8=", std::string("\xfb\xff") },
            { "aGk", std::nullopt, "Invalid input length." },
            { "aG k=", std::nullopt, "Invalid symbol 32, offset 2." },
            { "aGk=\n", std::nullopt, "Invalid symbol 10, offset 4." },
            { "aGV5\naGk=", std::nullopt, "Invalid symbol 10, offset 4." },
            { "aG-_", std::nullopt, "Invalid symbol 45, offset 2." },
            { "a===", std::nullopt, "Invalid padding." },
            { "aGV5====", std::nullopt, "Invalid padding." },
            { "aG=k", std::nullopt, "Invalid symbol 107, offset 3." },
            // "aGl=" would decode to "hi" too: the unused bits must be zero.
            { "aGl=", std::nullopt, "Invalid last symbol 108, offset 2." },
        };
        for (auto const& c : cases) {
            auto result = decode_base64_strict(c.input);
            if (c.decoded) {
                ASSERT_TRUE(result) << c.input << ": " << result.error().message;
                EXPECT_EQ(*result, *c.decoded) << c.input;
            } else {
                ASSERT_FALSE(result) << c.input;
                EXPECT_EQ(result.error().message, c.error) << c.input;
            }
        }
    }

    TEST(EncodeBase64Url, UrlSafeAndUnpadded)
    {
        EXPECT_EQ(encode_base64url(""), "");
        EXPECT_EQ(encode_base64url("f"), "Zg");
        EXPECT_EQ(encode_base64url("fo"), "Zm8");
        EXPECT_EQ(encode_base64url("foo"), "Zm9v");
        EXPECT_EQ(encode_base64url("\xfb\xff\xbf"), "-_-_");
        // Round trip through the strict standard decoder once the alphabet and padding match.
        std::string bytes;
        for (int i = 0; i < 256; ++i)
            bytes.push_back(static_cast<char>(i));
        auto url = encode_base64url(bytes);
        std::string standard = url;
        for (auto& c : standard)
            c = c == '-' ? '+' : c == '_' ? '/' : c;
        // The outer modulo adds nothing to a length already divisible by four. Here 256 bytes give
        // 342 symbols, so two signs are added.
        standard.append((4 - standard.size() % 4) % 4, '=');
        EXPECT_EQ(decode_base64_strict(standard).value_or(""), bytes);
    }

    TEST(EncodeBase64Url, RandomTokensAreFreshAndUrlSafe)
    {
        auto a = random_token_base64url(32);
        auto b = random_token_base64url(32);
        ASSERT_TRUE(a && b);
        // 32 bytes are 256 bits, which need 43 symbols of six bits; 24 bytes fill exactly 32.
        EXPECT_EQ(a->size(), 43u);
        EXPECT_NE(*a, *b);
        EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
        EXPECT_EQ(random_token_base64url(24).value_or("").size(), 32u);
        EXPECT_FALSE(random_token_base64url(std::size_t(1) << 40)); // never cut to an int of the wrong size
    }

} // namespace
} // namespace pelmor
