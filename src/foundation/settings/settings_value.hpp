#pragma once

#include "core/result.hpp"
#include "foundation/settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace pelmor {

// Reads the settings record from a parsed JSON value, as the settings commands receive it:
// an object keyed by the seventy keys (members visited in ascending key order) or an array of
// values in declared order. Only converts: no file, no migration. Fails (Errc::invalid_argument)
// with one message without position, e.g. "missing field `theme`" or
// "invalid type: floating point `8.0`, expected u32".
[[nodiscard]] Result<AppSettings> app_settings_from_value(nlohmann::json const& value);

// The record as compact JSON object text, members in declared order, with the same omissions
// as settings.json (unset optional keys and empty lists left out; manualCliPath, modelId and
// effort written as null).
[[nodiscard]] std::string app_settings_to_value(AppSettings const& settings);

} // namespace pelmor
