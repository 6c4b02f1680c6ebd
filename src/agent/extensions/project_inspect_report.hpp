#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// The project report built from the agent tool's inspect output: every section always present,
// every value read defensively, the texts the tool echoes masked.
namespace pelmor {

// The first model hints: the catalogue's default, then the ids of its first eight entries.
[[nodiscard]] std::vector<std::string> seed_model_hints(
    std::string const& default_model_id, std::vector<std::string> const& catalogue_ids);

// The label of an inspect entry's `source`: a text lower-cased, an object's `type`, else
// "unknown".
[[nodiscard]] std::string inspect_source_label(nlohmann::json const* value);

[[nodiscard]] nlohmann::ordered_json build_project_inspect_report(nlohmann::json const* inspect,
    std::optional<std::string> const& project_path, std::optional<std::string> const& error,
    std::vector<std::string> hints);

} // namespace pelmor
