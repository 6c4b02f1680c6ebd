#pragma once

#include "core/unicode_text.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Small text and JSON rules shared by the helpers that read what the agent sends. Agent
// text is loose: members may be missing, of another type or padded with white space, and
// may even hold bytes that are not UTF-8. Nothing here throws or fails.
namespace pelmor::agent_text {

// One scalar value decoded from UTF-8. A byte that starts no valid sequence decodes alone as
// U+FFFD, so that walking text that is not UTF-8 still makes progress.
struct ScalarValue {
    char32_t code;
    std::size_t length; // Bytes taken.
};

// Decodes the scalar value that starts at byte `pos` (which must be inside the text).
[[nodiscard]] ScalarValue decode_scalar(std::string_view text, std::size_t pos);

// Drops leading and trailing Unicode white space (the White_Space property).
[[nodiscard]] std::string_view trim(std::string_view text);

// True when nothing but Unicode white space is left.
[[nodiscard]] bool is_blank(std::string_view text);

// Splits at runs of Unicode white space, drops empty pieces and joins them with one blank.
[[nodiscard]] std::string collapse_space(std::string_view text);

// The text up to its first Unicode white space (all of it when there is none).
[[nodiscard]] std::string_view first_word(std::string_view text);

// Full Unicode lowercasing (context-free of locale), as shown to no one but used to compare.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Unicode scalar values in the text; a byte that starts no valid sequence counts as one.
// (core's char_count counts lead bytes, which is the same only for valid UTF-8.)
[[nodiscard]] std::size_t scalar_count(std::string_view text);

// The first `max_chars` scalar values as scalar_count counts them, never splitting a valid
// UTF-8 sequence.
[[nodiscard]] std::string_view clip_chars(std::string_view text, std::size_t max_chars);

// Every occurrence of `from` replaced by `to`.
// Whether the text is an http:// or https:// address.
[[nodiscard]] inline bool is_web_url(std::string_view text)
{
    return text.starts_with("http://") || text.starts_with("https://");
}

[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The value at a JSON Pointer, or null when the pointer does not resolve (a malformed
// pointer, a missing member, an index past the end or into a scalar).
[[nodiscard]] nlohmann::json const* json_at(nlohmann::json const& root, std::string_view pointer);

// The string at a pointer when it is a string (any length, untrimmed).
[[nodiscard]] std::optional<std::string_view> string_at(nlohmann::json const& root, std::string_view pointer);

// The trimmed string at a pointer when it is a string with something left after trimming.
[[nodiscard]] std::optional<std::string_view> nonempty_string_at(nlohmann::json const& root, std::string_view pointer);

} // namespace pelmor::agent_text
