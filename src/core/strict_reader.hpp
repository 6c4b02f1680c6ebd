#pragma once

// Helpers shared by the store's strict record readers. Used by the store's and the settings' readers.

#include "core/result.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "core/json_text.hpp"
#include "core/timestamp.hpp"

#include "core/detail/rapidjson_config.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::store_detail {

using Value = rapidjson::Value;

// Thrown inside a reader and caught by parse_record_list; never leaves the store's codecs.
struct DecodeError {
    std::string message;
};

std::string describe_value(Value const& value);

[[noreturn]] void throw_invalid_type(Value const& value, std::string_view expected);

inline std::string_view view_of(Value const& value)
{
    return { value.GetString(), value.GetStringLength() };
}

inline std::string read_string(Value const& value)
{
    if (!value.IsString())
        throw_invalid_type(value, "a string");
    return std::string(view_of(value));
}

inline std::optional<std::string> read_optional_string(Value const& value)
{
    if (value.IsNull())
        return std::nullopt;
    return read_string(value);
}

inline bool read_bool(Value const& value)
{
    if (!value.IsBool())
        throw_invalid_type(value, "a boolean");
    return value.GetBool();
}

Timestamp read_timestamp(Value const& value);

// Tracks which known keys an object had, so that a repeated key fails the record.
class SeenFields {
public:
    void mark(int index, std::string_view key)
    {
        if (m_bits & (1u << index))
            throw DecodeError { fmt::format("duplicate field `{}`", key) };
        m_bits |= 1u << index;
    }
    bool has(int index) const { return m_bits & (1u << index); }
    void require(int index, std::string_view key) const
    {
        if (!has(index))
            throw DecodeError { fmt::format("missing field `{}`", key) };
    }

private:
    std::uint32_t m_bits = 0;
};

template<std::size_t N>
int field_index(std::string_view const (&names)[N], std::string_view key)
{
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == key)
            return static_cast<int>(i);
    return -1;
}

// Encoding is checked over the whole text before parsing (much faster than RapidJSON's own
// check, and the same outcome: outside strings any non-ASCII byte is a syntax error anyway).
inline constexpr unsigned strict_parse_flags = rapidjson::kParseIterativeFlag;

Error syntax_error(std::string_view text, rapidjson::ParseErrorCode code, std::size_t offset);

// Parses `text` as a JSON array and reads each element with `read_one`.
template<typename T, typename ReadOne>
Result<std::vector<T>> parse_record_list(std::string_view text, ReadOne read_one)
{
    // Parsed in place in a copy (the fastest way through RapidJSON), which ends at the first
    // NUL: a NUL anywhere is refused first, so nothing after it can go unread.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(syntax_error(text, rapidjson::kParseErrorValueInvalid, nul));
    if (auto bad = utf8_error_offset(text); bad != std::string_view::npos)
        return std::unexpected(syntax_error(text, rapidjson::kParseErrorStringInvalidEncoding, bad));
    // A leading byte order mark is not JSON white space; the in-place reader does not skip it.
    // The SIMD scanner reads whole aligned 16-byte blocks, so the copy carries 16 NULs after
    // the text to keep those reads inside the buffer.
    std::string buffer;
    buffer.reserve(text.size() + 16);
    buffer.append(text);
    buffer.append(16, '\0');
    rapidjson::Document document;
    document.ParseInsitu<strict_parse_flags>(buffer.data());
    if (document.HasParseError())
        return std::unexpected(syntax_error(text, document.GetParseError(), document.GetErrorOffset()));
    if (!document.IsArray()) {
        auto first = text.find_first_not_of(" \t\r\n");
        auto at = store_json::position_of(text, first == std::string_view::npos ? 0 : first);
        return fail(Errc::invalid_argument,
            fmt::format("invalid type: {}, expected a sequence at line {} column {}", describe_value(document), at.line,
                at.column));
    }
    std::vector<T> records;
    records.reserve(document.Size());
    for (rapidjson::SizeType i = 0; i < document.Size(); ++i) {
        try {
            records.push_back(read_one(document[i]));
        } catch (DecodeError const& error) {
            auto at = store_json::position_of(text, store_json::offset_of_array_element(text, i));
            return fail(
                Errc::invalid_argument, fmt::format("{} at line {} column {}", error.message, at.line, at.column));
        }
    }
    return records;
}

} // namespace pelmor::store_detail
