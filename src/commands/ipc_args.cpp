#include "commands/ipc_args.hpp"

#include "core/record_codec.hpp"

#include <fmt/format.h>


namespace pelmor {

// Each argument type reads as the record codec reads that type, so an argument and a
// stored field give the same text for the same fault.
template<typename T>
static Result<T> read_as(nlohmann::json const& value)
{
    return codec::ValueCodec<T>::read(value);
}

template<>
Result<std::string> read_json_as(nlohmann::json const& value)
{
    return read_as<std::string>(value);
}

template<>
Result<bool> read_json_as(nlohmann::json const& value)
{
    return read_as<bool>(value);
}

template<>
Result<std::uint32_t> read_json_as(nlohmann::json const& value)
{
    return read_as<std::uint32_t>(value);
}

template<>
Result<std::uint64_t> read_json_as(nlohmann::json const& value)
{
    return read_as<std::uint64_t>(value);
}

template<>
Result<std::int64_t> read_json_as(nlohmann::json const& value)
{
    return read_as<std::int64_t>(value);
}

template<>
Result<double> read_json_as(nlohmann::json const& value)
{
    return read_as<double>(value);
}

template<>
Result<nlohmann::json> read_json_as(nlohmann::json const& value)
{
    return value;
}

template<>
Result<std::vector<std::string>> read_json_as(nlohmann::json const& value)
{
    return read_as<std::vector<std::string>>(value);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

Result<nlohmann::json const*> payload_value(std::string_view command, std::string_view key, Payload const& payload)
{
    if (std::holds_alternative<RawBytes>(payload))
        return fail(Errc::invalid_argument,
            invalid_args_text(command, key,
                fmt::format(
                    "command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
    auto const& json = std::get<nlohmann::json>(payload);
    if (!json.is_object())
        return nullptr;
    auto it = json.find(key);
    if (it == json.end())
        return nullptr;
    return &*it;
}

} // namespace pelmor
