#pragma once

// Table-driven JSON codec for the application's stored records (settings, secrets and the
// other JSON stores). A record is a plain struct; its codec is one table that lists, in the
// declared order, each field's JSON key, member, whether the key is required and when it is
// written. The table gives:
//   - reading from a JSON object (keys matched byte for byte, unknown keys skipped whatever
//     their value, a repeated key refused, required keys checked in declared order, absent
//     keys taken from the record's "when missing" values) or from a JSON array (values by
//     declared position, a required leading part, the rest "when missing");
//   - writing as a JSON object in declared order, leaving out empty optional values where the
//     table says so;
//   - error texts in one fixed wording: "missing field `theme`", "duplicate field `theme`",
//     "invalid type: null, expected a string", "invalid value: integer `-1`, expected u32",
//     "invalid length 9, expected struct AppSettings with 70 elements".
//
// Use:
//   struct Thing { std::string name; std::optional<std::uint32_t> limit; bool on = true; };
//   Thing const& thing_when_missing() { static Thing const t; return t; }
//   inline constexpr codec::Field<Thing> thing_fields[] = {
//       codec::field<&Thing::name>("name", codec::Presence::required),
//       codec::field<&Thing::limit>("limit", codec::Presence::optional, codec::Written::unless_empty),
//       codec::field<&Thing::on>("on"),
//   };
//   inline constexpr codec::RecordTable<Thing> thing_table { "Thing", thing_fields, 1, &thing_when_missing };
//   auto json = codec::parse_text_keeping_duplicates(text);            // file text, duplicates kept
//   auto thing = codec::read_record(thing_table, *json);                 // or a parsed nlohmann::json
//   std::string out = codec::to_pretty_text(codec::write_record(thing_table, *thing));
// Three value forms are read through the same table: nlohmann::json (command arguments, a
// document parsed once), the ordered_json of parse_text_keeping_duplicates (file text whose
// repeated keys must be seen) and RapidJSON's value (the large store files, where the parse
// is the cost the store's benchmarks watch). Every form gives the same error texts.
// Field types: std::string, bool, std::uint8_t, std::uint32_t, std::uint64_t, std::int64_t,
// double, Timestamp (an RFC 3339 text with any offset, kept as the UTC instant),
// nlohmann::json (free-form), std::optional<T> and std::vector<T> of those, and nested records:
// declare `codec::RecordTable<Inner> const& record_table(std::type_identity<Inner>);` beside the
// record (found by argument-dependent lookup) and Inner can be a field or a list element.
// Other types get a `codec::ValueCodec<T>` specialisation with read/write/is_empty.

#include "core/result.hpp"
#include "core/timestamp.hpp"
#include "core/utf8.hpp"

#include "core/detail/rapidjson_config.hpp"

#include <nlohmann/json.hpp>

#include <bitset>
#include <cassert>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelmor::codec {

// The store's value type: a RapidJSON document's element.
using FastValue = rapidjson::Value;

// How a JSON value is named in errors: "null", "boolean `true`", "integer `5`",
// "floating point `8.0`", "string \"x\"" (JSON-escaped), "sequence", "map". One wording
// for every reader, whatever parsed the value.
[[nodiscard]] std::string describe(nlohmann::json const& value);
[[nodiscard]] std::string describe(nlohmann::ordered_json const& value);
[[nodiscard]] std::string describe(FastValue const& value);

[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);

// Parses JSON text (one value, surrounded by JSON white space only) keeping the members of
// every object in text order, a repeated key included, so that read_record can refuse it.
// The error is the parser's, with line and column. A leading UTF-8 byte-order mark is
// skipped by the parser: readers that refuse it test for it first.
[[nodiscard]] Result<nlohmann::ordered_json> parse_text_keeping_duplicates(std::string_view text);

// Two-space indented text with no final line break, as the stores are written; compact
// text with no white space between tokens. Invalid UTF-8 in a string is replaced, never thrown.
[[nodiscard]] std::string to_pretty_text(nlohmann::ordered_json const& value);
[[nodiscard]] std::string to_compact_text(nlohmann::ordered_json const& value);

// Appends a member without looking for an earlier one of the same key.
void append_member(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value);

template<typename T>
struct ValueCodec;

template<typename Json>
concept NlohmannValue = std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>;

template<typename Json>
concept JsonValue = NlohmannValue<Json> || std::same_as<Json, FastValue>;

// The few questions the readers ask of a value, answered alike for each value form.
namespace access {
    enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

    template<NlohmannValue Json>
    Kind kind(Json const& value)
    {
        switch (value.type()) {
        case Json::value_t::null:
            return Kind::null;
        case Json::value_t::boolean:
            return Kind::boolean;
        case Json::value_t::number_unsigned:
            return Kind::unsigned_integer;
        case Json::value_t::number_integer:
            return Kind::signed_integer;
        case Json::value_t::number_float:
            return Kind::floating;
        case Json::value_t::string:
            return Kind::string;
        case Json::value_t::array:
            return Kind::array;
        default:
            return Kind::object;
        }
    }
    inline Kind kind(FastValue const& value)
    {
        if (value.IsNull())
            return Kind::null;
        if (value.IsBool())
            return Kind::boolean;
        if (value.IsUint64())
            return Kind::unsigned_integer;
        if (value.IsInt64())
            return Kind::signed_integer;
        if (value.IsNumber())
            return Kind::floating;
        if (value.IsString())
            return Kind::string;
        if (value.IsArray())
            return Kind::array;
        return Kind::object;
    }

    template<NlohmannValue Json>
    bool boolean(Json const& value)
    {
        return value.template get<bool>();
    }
    inline bool boolean(FastValue const& value)
    {
        return value.GetBool();
    }

    template<NlohmannValue Json>
    std::uint64_t unsigned_integer(Json const& value)
    {
        return value.template get<std::uint64_t>();
    }
    inline std::uint64_t unsigned_integer(FastValue const& value)
    {
        return value.GetUint64();
    }

    template<NlohmannValue Json>
    std::int64_t signed_integer(Json const& value)
    {
        return value.template get<std::int64_t>();
    }
    inline std::int64_t signed_integer(FastValue const& value)
    {
        return value.GetInt64();
    }

    template<NlohmannValue Json>
    double number(Json const& value)
    {
        return value.template get<double>();
    }
    inline double number(FastValue const& value)
    {
        return value.GetDouble();
    }

    template<NlohmannValue Json>
    std::string_view text(Json const& value)
    {
        return value.template get_ref<std::string const&>();
    }
    inline std::string_view text(FastValue const& value)
    {
        return { value.GetString(), value.GetStringLength() };
    }

    template<NlohmannValue Json>
    std::size_t length(Json const& value)
    {
        return value.size();
    }
    inline std::size_t length(FastValue const& value)
    {
        return value.Size();
    }

    template<NlohmannValue Json>
    Json const& element(Json const& array, std::size_t index)
    {
        return array[index];
    }
    inline FastValue const& element(FastValue const& array, std::size_t index)
    {
        return array[static_cast<rapidjson::SizeType>(index)];
    }

    // Calls `visit(key, value)` for each member in the object's own order, a repeated key
    // as often as it appears; stops at the first error `visit` returns.
    template<NlohmannValue Json, typename Visit>
    std::optional<std::string> each_member(Json const& object, Visit&& visit)
    {
        for (auto const& [key, value] : object.template get_ref<typename Json::object_t const&>())
            if (auto error = visit(std::string_view(key), value))
                return error;
        return std::nullopt;
    }
    template<typename Visit>
    std::optional<std::string> each_member(FastValue const& object, Visit&& visit)
    {
        for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member)
            if (auto error = visit(text(member->name), member->value))
                return error;
        return std::nullopt;
    }

    // A store value as a free-form JSON value.
    [[nodiscard]] nlohmann::json to_json(FastValue const& value);
} // namespace access

template<>
struct ValueCodec<std::string> {
    static constexpr std::string_view expected = "a string";
    template<JsonValue Json>
    static Result<std::string> read(Json const& value)
    {
        if (access::kind(value) != access::Kind::string)
            return fail(Errc::invalid_argument, invalid_type(describe(value), expected));
        return std::string(access::text(value));
    }
    static nlohmann::ordered_json write(std::string const& value) { return value; }
    static bool is_empty(std::string const& value) { return value.empty(); }
};

template<>
struct ValueCodec<bool> {
    static constexpr std::string_view expected = "a boolean";
    template<JsonValue Json>
    static Result<bool> read(Json const& value)
    {
        if (access::kind(value) != access::Kind::boolean)
            return fail(Errc::invalid_argument, invalid_type(describe(value), expected));
        return access::boolean(value);
    }
    static nlohmann::ordered_json write(bool value) { return value; }
    static bool is_empty(bool) { return false; }
};

// Whole numbers: integers only (8.0 is refused), range checked, never clamped.
template<typename Int>
struct IntegerCodec {
    template<JsonValue Json>
    static Result<Int> read(Json const& value, std::string_view expected)
    {
        auto const kind = access::kind(value);
        if (kind == access::Kind::unsigned_integer) {
            auto n = access::unsigned_integer(value);
            if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
                return fail(Errc::invalid_argument, out_of_range(std::to_string(n), expected));
            return static_cast<Int>(n);
        }
        if (kind == access::Kind::signed_integer) {
            auto n = access::signed_integer(value);
            if (!std::in_range<Int>(n))
                return fail(Errc::invalid_argument, out_of_range(std::to_string(n), expected));
            return static_cast<Int>(n);
        }
        return fail(Errc::invalid_argument, invalid_type(describe(value), expected));
    }
    static std::string out_of_range(std::string const& n, std::string_view expected)
    {
        return "invalid value: integer `" + n + "`, expected " + std::string(expected);
    }
};

template<>
struct ValueCodec<std::uint8_t> {
    static constexpr std::string_view expected = "u8";
    template<JsonValue Json>
    static Result<std::uint8_t> read(Json const& value)
    {
        return IntegerCodec<std::uint8_t>::read(value, expected);
    }
    static nlohmann::ordered_json write(std::uint8_t value) { return value; }
    static bool is_empty(std::uint8_t) { return false; }
};

template<>
struct ValueCodec<std::uint32_t> {
    static constexpr std::string_view expected = "u32";
    template<JsonValue Json>
    static Result<std::uint32_t> read(Json const& value)
    {
        return IntegerCodec<std::uint32_t>::read(value, expected);
    }
    static nlohmann::ordered_json write(std::uint32_t value) { return value; }
    static bool is_empty(std::uint32_t) { return false; }
};

template<>
struct ValueCodec<std::uint64_t> {
    static constexpr std::string_view expected = "u64";
    template<JsonValue Json>
    static Result<std::uint64_t> read(Json const& value)
    {
        return IntegerCodec<std::uint64_t>::read(value, expected);
    }
    static nlohmann::ordered_json write(std::uint64_t value) { return value; }
    static bool is_empty(std::uint64_t) { return false; }
};

template<>
struct ValueCodec<std::int64_t> {
    static constexpr std::string_view expected = "i64";
    template<JsonValue Json>
    static Result<std::int64_t> read(Json const& value)
    {
        return IntegerCodec<std::int64_t>::read(value, expected);
    }
    static nlohmann::ordered_json write(std::int64_t value) { return value; }
    static bool is_empty(std::int64_t) { return false; }
};

// An RFC 3339 text with any offset, kept as the UTC instant.
template<>
struct ValueCodec<Timestamp> {
    static constexpr std::string_view expected = "an RFC 3339 date-time";
    template<JsonValue Json>
    static Result<Timestamp> read(Json const& value)
    {
        if (access::kind(value) != access::Kind::string)
            return fail(Errc::invalid_argument, invalid_type(describe(value), expected));
        auto time = parse_timestamp(access::text(value));
        if (!time)
            return fail(Errc::invalid_argument, invalid_type(describe(value), expected));
        return *time;
    }
    static nlohmann::ordered_json write(Timestamp value) { return format_timestamp(value); }
    static bool is_empty(Timestamp) { return false; }
};

template<>
struct ValueCodec<double> {
    static constexpr std::string_view expected = "f64";
    template<JsonValue Json>
    static Result<double> read(Json const& value)
    {
        auto const kind = access::kind(value);
        if (kind != access::Kind::unsigned_integer && kind != access::Kind::signed_integer
            && kind != access::Kind::floating)
            return fail(Errc::invalid_argument, invalid_type(describe(value), expected));
        return access::number(value);
    }
    static nlohmann::ordered_json write(double value) { return value; }
    static bool is_empty(double) { return false; }
};

// A free-form JSON value, kept as it is.
template<>
struct ValueCodec<nlohmann::json> {
    static constexpr std::string_view expected = "any valid JSON value";
    template<JsonValue Json>
    static Result<nlohmann::json> read(Json const& value)
    {
        if constexpr (std::same_as<Json, nlohmann::json>)
            return value;
        else if constexpr (std::same_as<Json, FastValue>)
            return access::to_json(value);
        else
            return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    static nlohmann::ordered_json write(nlohmann::json const& value)
    {
        return nlohmann::ordered_json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    static bool is_empty(nlohmann::json const& value) { return value.is_null(); }
};

// null is none; anything else is read as T.
template<typename T>
struct ValueCodec<std::optional<T>> {
    static constexpr std::string_view expected = ValueCodec<T>::expected;
    template<JsonValue Json>
    static Result<std::optional<T>> read(Json const& value)
    {
        if (access::kind(value) == access::Kind::null)
            return std::optional<T> {};
        auto inner = ValueCodec<T>::read(value);
        if (!inner)
            return std::unexpected(std::move(inner).error());
        return std::optional<T>(std::move(*inner));
    }
    static nlohmann::ordered_json write(std::optional<T> const& value)
    {
        return value ? ValueCodec<T>::write(*value) : nlohmann::ordered_json(nullptr);
    }
    static bool is_empty(std::optional<T> const& value) { return !value.has_value(); }
};

// A JSON array whose every element reads as T; the first element that does not fails.
template<typename T>
struct ValueCodec<std::vector<T>> {
    static constexpr std::string_view expected = "a sequence";
    template<JsonValue Json>
    static Result<std::vector<T>> read(Json const& value)
    {
        if (access::kind(value) != access::Kind::array)
            return fail(Errc::invalid_argument, invalid_type(describe(value), expected));
        std::size_t const count = access::length(value);
        std::vector<T> items;
        items.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto item = ValueCodec<T>::read(access::element(value, i));
            if (!item)
                return std::unexpected(std::move(item).error());
            items.push_back(std::move(*item));
        }
        return items;
    }
    static nlohmann::ordered_json write(std::vector<T> const& items)
    {
        auto array = nlohmann::ordered_json::array();
        for (auto const& item : items)
            array.push_back(ValueCodec<T>::write(item));
        return array;
    }
    static bool is_empty(std::vector<T> const& items) { return items.empty(); }
};

// Whether the key must be present in the object form.
enum class Presence {
    required, // absent: "missing field `<key>`"
    optional, // absent: the value of the record's "when missing" instance
};

// When the key is written.
enum class Written {
    always, // an empty optional is written as null
    unless_empty, // left out when the optional is none or the list (or text) is empty
};

// Which forms a record is read from.
enum class Forms {
    object_or_array, // keyed, or positional in declared order
    object_only, // an array is refused as the wrong type
};

// At most this many fields per table (the reader marks the keys it has seen in a bit set).
inline constexpr std::size_t max_fields = 128;

template<typename Record>
struct Field {
    std::string_view key;
    Presence presence;
    Written written;
    std::optional<std::string> (*read_value)(Record&, nlohmann::json const&);
    std::optional<std::string> (*read_text)(Record&, nlohmann::ordered_json const&);
    std::optional<std::string> (*read_fast)(Record&, FastValue const&);
    void (*write)(Record const&, nlohmann::ordered_json& object, std::string_view key, Written written);
    void (*take_missing)(Record& record, Record const& when_missing);
};

template<typename Record>
struct RecordTable {
    std::string_view name; // errors name it "struct <name>"
    std::span<Field<Record> const> fields; // in declared order
    std::size_t positional_minimum; // elements the array form must have
    Record const& (*when_missing)(); // where absent keys take their values from
    Forms forms = Forms::object_or_array;
};

namespace detail {
    template<typename>
    struct MemberTraits;
    template<typename R, typename T>
    struct MemberTraits<T R::*> {
        using Record = R;
        using Value = T;
    };

    template<auto Member, JsonValue Json>
    std::optional<std::string> read_member(typename MemberTraits<decltype(Member)>::Record& record, Json const& value)
    {
        using Value = typename MemberTraits<decltype(Member)>::Value;
        auto read = ValueCodec<Value>::read(value);
        if (!read)
            return std::move(read).error().message;
        record.*Member = std::move(*read);
        return std::nullopt;
    }
} // namespace detail

// One row of a record's table: `field<&Record::member>("jsonKey", presence, written)`.
template<auto Member>
constexpr Field<typename detail::MemberTraits<decltype(Member)>::Record> field(
    std::string_view key, Presence presence = Presence::optional, Written written = Written::always)
{
    using Record = typename detail::MemberTraits<decltype(Member)>::Record;
    using Value = typename detail::MemberTraits<decltype(Member)>::Value;
    return Field<Record> {
        key,
        presence,
        written,
        &detail::read_member<Member, nlohmann::json>,
        &detail::read_member<Member, nlohmann::ordered_json>,
        &detail::read_member<Member, FastValue>,
        [](Record const& record, nlohmann::ordered_json& object, std::string_view name, Written rule) {
            if (rule == Written::unless_empty && ValueCodec<Value>::is_empty(record.*Member))
                return;
            append_member(object, std::string(name), ValueCodec<Value>::write(record.*Member));
        },
        [](Record& record, Record const& when_missing) { record.*Member = when_missing.*Member; },
    };
}

// The position of `key` in the table, compared byte for byte; nullopt for any other text.
template<typename Record>
[[nodiscard]] std::optional<std::size_t> key_index(RecordTable<Record> const& table, std::string_view key)
{
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        if (table.fields[i].key == key)
            return i;
    }
    return std::nullopt;
}

namespace detail {
    template<typename Record, JsonValue Json>
    std::optional<std::string> read_field(Field<Record> const& field, Record& record, Json const& value)
    {
        if constexpr (std::same_as<Json, nlohmann::json>)
            return field.read_value(record, value);
        else if constexpr (std::same_as<Json, FastValue>)
            return field.read_fast(record, value);
        else
            return field.read_text(record, value);
    }

    template<typename Record, JsonValue Json>
    Result<Record> read_object(RecordTable<Record> const& table, Json const& object)
    {
        assert(table.fields.size() <= max_fields);
        Record record {};
        std::bitset<max_fields> seen;
        // Objects from parse_text_keeping_duplicates and RapidJSON's may hold a key twice;
        // nlohmann::json objects hold each once, in ascending byte order of the keys.
        auto error = access::each_member(object, [&](std::string_view key, Json const& value) {
            auto index = key_index(table, key);
            if (!index)
                return std::optional<std::string> {};
            if (seen[*index])
                return std::optional("duplicate field `" + std::string(key) + "`");
            seen[*index] = true;
            return read_field(table.fields[*index], record, value);
        });
        if (error)
            return fail(Errc::invalid_argument, std::move(*error));
        Record const& when_missing = table.when_missing();
        for (std::size_t i = 0; i < table.fields.size(); ++i) {
            if (seen[i])
                continue;
            if (table.fields[i].presence == Presence::required)
                return fail(Errc::invalid_argument, "missing field `" + std::string(table.fields[i].key) + "`");
            table.fields[i].take_missing(record, when_missing);
        }
        return record;
    }

    template<typename Record, JsonValue Json>
    Result<Record> read_array(RecordTable<Record> const& table, Json const& array)
    {
        Record record {};
        std::size_t const count = access::length(array);
        std::size_t const declared = table.fields.size();
        for (std::size_t i = 0; i < count && i < declared; ++i) {
            if (auto error = read_field(table.fields[i], record, access::element(array, i)))
                return fail(Errc::invalid_argument, std::move(*error));
        }
        if (count < table.positional_minimum)
            return fail(Errc::invalid_argument,
                "invalid length " + std::to_string(count) + ", expected struct " + std::string(table.name) + " with "
                    + std::to_string(declared) + " elements");
        if (count > declared) {
            // Text readers stop after the last field and find more text where "]" belongs.
            if constexpr (std::same_as<Json, nlohmann::ordered_json>)
                return fail(Errc::invalid_argument, "trailing characters");
            else
                return fail(Errc::invalid_argument,
                    "invalid length " + std::to_string(count) + ", expected fewer elements in array");
        }
        Record const& when_missing = table.when_missing();
        for (std::size_t i = count; i < declared; ++i)
            table.fields[i].take_missing(record, when_missing);
        return record;
    }
} // namespace detail

// Reads a record from a JSON object (keyed form) or, where the table allows it, an array
// (positional form). Pass the ordered_json of parse_text_keeping_duplicates or a RapidJSON
// value for file text (members in text order), or a parsed nlohmann::json (members in
// ascending key order). Never a partial record.
template<typename Record, JsonValue Json>
[[nodiscard]] Result<Record> read_record(RecordTable<Record> const& table, Json const& json)
{
    auto const kind = access::kind(json);
    if (kind == access::Kind::object)
        return detail::read_object(table, json);
    if (kind == access::Kind::array && table.forms == Forms::object_or_array)
        return detail::read_array(table, json);
    return fail(Errc::invalid_argument, invalid_type(describe(json), "struct " + std::string(table.name)));
}

// The record as a JSON object, keys in declared order, with the table's omissions.
template<typename Record>
[[nodiscard]] nlohmann::ordered_json write_record(RecordTable<Record> const& table, Record const& record)
{
    auto object = nlohmann::ordered_json::object();
    for (auto const& field : table.fields)
        field.write(record, object, field.key, field.written);
    return object;
}

// Nested records: a record type with a `record_table(std::type_identity<R>)` overload.
template<typename Record>
concept HasRecordTable = requires
{
    record_table(std::type_identity<Record> {});
};

template<HasRecordTable Record>
struct ValueCodec<Record> {
    static RecordTable<Record> const& table() { return record_table(std::type_identity<Record> {}); }
    static constexpr std::string_view expected = "a record";
    template<JsonValue Json>
    static Result<Record> read(Json const& value)
    {
        return read_record(table(), value);
    }
    static nlohmann::ordered_json write(Record const& value) { return write_record(table(), value); }
    static bool is_empty(Record const&) { return false; }
};

// Reads a record from the whole text of a strict store file: valid UTF-8, no byte-order
// mark, repeated keys refused. Errors carry the reader's exact texts.
template<typename Record>
[[nodiscard]] Result<Record> read_record_from_file_text(RecordTable<Record> const& table, std::string_view text)
{
    if (!is_valid_utf8(text))
        return fail(Errc::invalid_argument, "stream did not contain valid UTF-8");
    // The JSON parser would skip a byte-order mark; these files do not allow one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(Errc::invalid_argument, "expected value at line 1 column 1");
    auto json = parse_text_keeping_duplicates(text);
    if (!json)
        return std::unexpected(std::move(json).error());
    return read_record(table, *json);
}

} // namespace pelmor::codec
