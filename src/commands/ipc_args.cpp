#include "commands/ipc_args.hpp"

#include "core/strict_json.hpp"

#include <fmt/format.h>

#include <limits>

namespace pelmor {

static std::string invalid_type(nlohmann::json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

template<typename T>
static std::expected<T, std::string> read_integer(nlohmann::json const& value, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, expected));
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min())
            || (number > 0 && static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, expected));
        return static_cast<T>(number);
    }
    return std::unexpected(invalid_type(value, expected));
}

template<>
std::expected<std::string, std::string> read_json_as(nlohmann::json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

template<>
std::expected<bool, std::string> read_json_as(nlohmann::json const& value)
{
    if (!value.is_boolean())
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

template<>
std::expected<std::uint32_t, std::string> read_json_as(nlohmann::json const& value)
{
    return read_integer<std::uint32_t>(value, "u32");
}

template<>
std::expected<std::uint64_t, std::string> read_json_as(nlohmann::json const& value)
{
    return read_integer<std::uint64_t>(value, "u64");
}

template<>
std::expected<std::int64_t, std::string> read_json_as(nlohmann::json const& value)
{
    return read_integer<std::int64_t>(value, "i64");
}

template<>
std::expected<double, std::string> read_json_as(nlohmann::json const& value)
{
    if (!value.is_number())
        return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

template<>
std::expected<nlohmann::json, std::string> read_json_as(nlohmann::json const& value)
{
    return value;
}

template<>
std::expected<std::vector<std::string>, std::string> read_json_as(nlohmann::json const& value)
{
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> items;
    items.reserve(value.size());
    for (auto const& item : value) {
        auto text = read_json_as<std::string>(item);
        if (!text)
            return std::unexpected(std::move(text.error()));
        items.push_back(std::move(*text));
    }
    return items;
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<nlohmann::json const*, std::string> payload_value(
    std::string_view command, std::string_view key, Payload const& payload)
{
    if (std::holds_alternative<RawBytes>(payload))
        return std::unexpected(invalid_args_text(command, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
    auto const& json = std::get<nlohmann::json>(payload);
    if (!json.is_object())
        return nullptr;
    auto it = json.find(key);
    if (it == json.end())
        return nullptr;
    return &*it;
}

} // namespace pelmor
