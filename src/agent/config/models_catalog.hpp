#pragma once

// The models the pickers offer: the built-in official entries and the agent tool's model cache.

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmor {

struct CatalogEffort {
    std::string id;
    std::string value;
    std::string label;
    std::string description;
    bool is_default = false;
};

struct CatalogModel {
    std::string id;
    std::string label;
    std::string source = "official";
    bool is_default = false;
    std::vector<CatalogEffort> reasoning_efforts;
    std::optional<std::uint64_t> context_window;
};

struct ModelsCatalog {
    std::vector<CatalogModel> models; // ascending by id (byte order)
    std::string default_model_id;
    std::optional<std::string> origin;
    std::optional<std::string> fetched_at;
};

// The built-in entries, then models_cache.json (the agent home of the settings' data mode,
// else ~/.pelmor, else ~/.dovu: the first holding an object under "models"), then the context
// windows learned at run time. The default is the settings' model when listed.
[[nodiscard]] Result<ModelsCatalog> load_models_catalog();

// Keys in order: models (each: id, label, source, isDefault, reasoningEfforts only when there
// are any, contextWindow only when known), defaultModelId, origin, fetchedAt (null when absent).
[[nodiscard]] nlohmann::ordered_json models_catalog_to_json(ModelsCatalog const& catalog);

} // namespace pelmor
