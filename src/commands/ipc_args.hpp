#pragma once

#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// How a JSON value reads as each argument type, with the JSON reader's wording for a
// mismatch: "invalid type: <found>, expected <what>".
template<typename T>
[[nodiscard]] std::expected<T, std::string> read_json_as(nlohmann::json const& value);

template<>
std::expected<std::string, std::string> read_json_as(nlohmann::json const& value);
template<>
std::expected<bool, std::string> read_json_as(nlohmann::json const& value);
template<>
std::expected<std::uint32_t, std::string> read_json_as(nlohmann::json const& value);
template<>
std::expected<std::uint64_t, std::string> read_json_as(nlohmann::json const& value);
template<>
std::expected<std::int64_t, std::string> read_json_as(nlohmann::json const& value);
template<>
std::expected<double, std::string> read_json_as(nlohmann::json const& value);
template<>
std::expected<nlohmann::json, std::string> read_json_as(nlohmann::json const& value);
template<>
std::expected<std::vector<std::string>, std::string> read_json_as(nlohmann::json const& value);

// "invalid args `<key>` for command `<name>`: <detail>"
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

// Where the payload holds the key: the value; nullptr when absent or the payload is JSON
// but not an object. A byte body gives the bytes-payload failure text.
[[nodiscard]] std::expected<nlohmann::json const*, std::string> payload_value(
    std::string_view command, std::string_view key, Payload const& payload);

// A required argument: missing key (or a payload that is not an object) fails with
// "command <name> missing required key <key>".
template<typename T>
[[nodiscard]] std::expected<T, std::string> ipc_arg(
    std::string_view command, std::string_view key, Payload const& payload)
{
    auto found = payload_value(command, key, payload);
    if (!found)
        return std::unexpected(std::move(found.error()));
    if (!*found)
        return std::unexpected(invalid_args_text(
            command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
    auto value = read_json_as<T>(**found);
    if (!value)
        return std::unexpected(invalid_args_text(command, key, value.error()));
    return value;
}

// An optional argument: absent, null or a payload that is not an object means not given.
template<typename T>
[[nodiscard]] std::expected<std::optional<T>, std::string> ipc_arg_opt(
    std::string_view command, std::string_view key, Payload const& payload)
{
    auto found = payload_value(command, key, payload);
    if (!found)
        return std::unexpected(std::move(found.error()));
    if (!*found || (*found)->is_null())
        return std::optional<T> {};
    auto value = read_json_as<T>(**found);
    if (!value)
        return std::unexpected(invalid_args_text(command, key, value.error()));
    return std::optional<T>(std::move(*value));
}

[[nodiscard]] inline std::expected<std::optional<bool>, std::string> ipc_arg_opt_bool(
    std::string_view command, std::string_view key, Payload const& payload)
{
    return ipc_arg_opt<bool>(command, key, payload);
}

} // namespace pelmor
