#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Lenient readers of the agent's JSON: fixed lists of alternative keys, exact matching, and
// defaults instead of errors for unexpected shapes.
namespace pelmor::acp::json_read {

using nlohmann::json;

// The member `key` of an object, or null when `value` is no object or lacks it.
[[nodiscard]] json const* member(json const& value, std::string_view key);

// The first of `keys` present in the object (whatever its value), or null.
[[nodiscard]] json const* first_present(json const& value, std::initializer_list<std::string_view> keys);

// Resolves an RFC 6901 pointer ("/a/b/0"); null when it does not resolve.
[[nodiscard]] json const* pointer(json const& value, std::string_view pointer);

// The text of a string value.
[[nodiscard]] std::optional<std::string> text(json const* value);

// The first present key decides: its text when it is a string, otherwise nothing.
[[nodiscard]] std::optional<std::string> first_text(json const& value, std::initializer_list<std::string_view> keys);

// An unsigned 64-bit integer value (no fractions, no negatives, no texts).
[[nodiscard]] std::optional<std::uint64_t> unsigned_integer(json const* value);

// The keys of an object in ascending order; empty for anything else.
[[nodiscard]] std::string key_list(json const& value);

// Trims Unicode white space at both ends.
[[nodiscard]] std::string trim(std::string_view text);

// True when the text holds any Unicode white space character.
[[nodiscard]] bool contains_white_space(std::string_view text);

// Trims ASCII white space at both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text);

} // namespace pelmor::acp::json_read
