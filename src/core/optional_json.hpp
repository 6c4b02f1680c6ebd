#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace pelmor {

// The value as JSON, or null when there is none.
template<typename T>
[[nodiscard]] nlohmann::ordered_json optional_json(std::optional<T> const& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace pelmor
