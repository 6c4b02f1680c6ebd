#include "commands/ipc_args.hpp"

#include "core/record_codec.hpp"

#include <fmt/format.h>


namespace pelmor {

// Each argument type reads as the record codec reads that type, so an argument and a
// stored field give the same text for the same fault.
template<typename T>
static std::expected<T, std::string> read_as(nlohmann::json const& value)
{
    return codec::ValueCodec<T>::read(value);
}

template<>
std::expected<std::string, std::string> read_json_as(nlohmann::json const& value)
{
    return read_as<std::string>(value);
}

template<>
std::expected<bool, std::string> read_json_as(nlohmann::json const& value)
{
    return read_as<bool>(value);
}

template<>
std::expected<std::uint32_t, std::string> read_json_as(nlohmann::json const& value)
{
    return read_as<std::uint32_t>(value);
}

template<>
std::expected<std::uint64_t, std::string> read_json_as(nlohmann::json const& value)
{
    return read_as<std::uint64_t>(value);
}

template<>
std::expected<std::int64_t, std::string> read_json_as(nlohmann::json const& value)
{
    return read_as<std::int64_t>(value);
}

template<>
std::expected<double, std::string> read_json_as(nlohmann::json const& value)
{
    return read_as<double>(value);
}

template<>
std::expected<nlohmann::json, std::string> read_json_as(nlohmann::json const& value)
{
    return value;
}

template<>
std::expected<std::vector<std::string>, std::string> read_json_as(nlohmann::json const& value)
{
    return read_as<std::vector<std::string>>(value);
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
