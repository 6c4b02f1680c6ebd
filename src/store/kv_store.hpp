#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmor {

// The front end's key-value store files: JSON objects kept in memory per file and written
// through the locked atomic writer on save. Files live in the application-data folder
// joined with the identifier; a store name must be a plain relative path inside it.
// Thread-safe.

// The folder the store files live in.
[[nodiscard]] Result<std::filesystem::path> kv_store_folder();

// One operation ("load", "get", "set", "has", "delete", "keys", "values", "entries",
// "length", "clear", "reset", "reload", "save", "get_store") on the store `args.path`, with
// `args.key` and `args.value` where the operation needs them.
[[nodiscard]] Result<nlohmann::ordered_json> kv_store_operation(std::string_view operation, nlohmann::json const& args);

} // namespace pelmor
