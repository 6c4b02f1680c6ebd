#pragma once

#include "agent/config/provider_config.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The four auxiliary model slots of the agent home's config.toml (`[models]` keys
// image_description, web_search, session_summary, prompt_suggestion), the official provider
// table a slot on the official model needs, and the view the settings page shows. Edits of
// the file go through the guarded config writer (locked, checked, replaced atomically), and
// only ever in the independent session data mode.

// The maker's model service: PELMOR_GUI_MODEL_SERVICE_URL when it holds more than blanks,
// else https://api.pelmor.dev/v1; and its host name.
[[nodiscard]] std::string model_service_base_url();
[[nodiscard]] std::string model_service_host();

inline constexpr std::string_view shared_mode_write_refusal
    = "shared session mode: agent-home config.toml writes refused (never rewrite ~/.pelmor)";
inline constexpr std::string_view official_aux_key_missing
    = "image/search aux points at dovu-4.5 but no official API key is configured, and the main route is a custom "
      "relay (auth.json cleared). Add an official API key under Account → Custom providers → Official, or point "
      "aux slots at a Dovu-capable custom provider (Vodi / Zuv).";

// The header name of the official provider table, `model."pelmor-2.1"` (the id holds a dot,
// so it is quoted to stay one TOML key).
[[nodiscard]] std::string official_table_section();

[[nodiscard]] Result<std::filesystem::path> agent_home_config_path_for_write(std::string_view session_data_mode);
[[nodiscard]] std::string read_agent_home_config_text();

struct AuxModelSlots {
    std::string image_description;
    std::string web_search;
    std::string session_summary;
    std::string prompt_suggestion;
};
[[nodiscard]] AuxModelSlots read_aux_model_slots(std::string_view config_text);
[[nodiscard]] bool aux_slots_use_official(AuxModelSlots const& slots);
// nothing for blank, "auto", "main", "default" (any ASCII case); else the trimmed value.
[[nodiscard]] std::optional<std::string> normalize_aux_model_choice(std::string_view value);

[[nodiscard]] std::optional<std::string> stored_official_api_key();
// Whether the secrets file holds an official key (or says the credential store does).
[[nodiscard]] bool has_official_api_key_flag();

// The official provider table's keys of the text (however its header is written).
[[nodiscard]] std::optional<TableKeys> official_table_keys(std::string_view config_text);

// The text with the official provider table set (model, name, base_url, api_backend, and
// api_key when one is given), checked by the config writer's rules.
[[nodiscard]] Result<std::string> upsert_official_aux_provider(
    std::string_view text, std::optional<std::string> const& key);
[[nodiscard]] Result<std::string> ensure_official_aux_provider(std::string_view text, std::string_view route);
void repair_orphaned_official_aux();

struct SaveDovuTarget {
    std::optional<std::string> target;
    std::optional<std::string> label;
    std::string reason; // custom_multimodal, official_api_key, official_route, none
};
[[nodiscard]] SaveDovuTarget save_dovu_target(ProviderConfig const& config, bool has_official_api_key);

// The text without the lines of `key` in `[models]`; unchanged when there are none.
[[nodiscard]] std::string edit_models_section(std::string_view text, std::string_view key);

[[nodiscard]] Result<nlohmann::ordered_json> build_models_aux_view();

// The three changing commands' work: each returns the fresh view.
struct AuxSlotChoices {
    std::optional<std::string> image_description;
    std::optional<std::string> web_search;
    std::optional<std::string> session_summary;
    std::optional<std::string> prompt_suggestion;
};
[[nodiscard]] Result<nlohmann::ordered_json> set_models_aux_slots(AuxSlotChoices const& choices);
[[nodiscard]] Result<nlohmann::ordered_json> apply_save_dovu_slots();
[[nodiscard]] Result<nlohmann::ordered_json> reset_models_aux_slots();

} // namespace pelmor
