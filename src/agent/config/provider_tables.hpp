#pragma once

#include "agent/config/provider_config.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor {

// Editors of the provider tables and the operations built on them. The text editors are pure;
// everything that touches config.toml goes through the config writer (config_writer.hpp): one
// lock for every read-change-write of the file, an atomic replace, owner-only mode (the tables
// hold keys), a file that cannot be read as text left alone, and a TOML check that each edit
// changes exactly the tables it names.

using TablePairs = std::vector<std::pair<std::string, std::string>>;

// One line per pair with a non-empty value: context_window as a bare number when it is an
// unsigned decimal, app_base_url_full_path as true/false when it is a boolean word, every
// other value a quoted TOML string.
[[nodiscard]] std::vector<std::string> format_model_table_keys(TablePairs const& pairs);

[[nodiscard]] std::string remove_model_table(std::string_view text, std::string_view id);
[[nodiscard]] std::string append_model_table(std::string_view text, std::string_view id, TablePairs const& pairs);
[[nodiscard]] std::string set_models_default(std::string_view text, std::string_view id);
[[nodiscard]] Result<std::string> rewrite_provider_base_url(std::string_view text, std::string_view id,
    std::string_view base_url, std::optional<std::string_view> upstream);

// The "/v1" rule for a base URL the user typed, and the tests of relay and gateway URLs.
[[nodiscard]] std::string normalize_provider_base_url(std::string_view url, std::string_view backend, bool full_path);
[[nodiscard]] bool is_local_relay_url(std::string_view url);
[[nodiscard]] bool is_gateway_base_url(std::string_view url);
struct ResolvedBaseUrl {
    std::string base_url;
    std::optional<std::string> upstream;
};
// A gateway URL becomes the local relay's URL for this provider, with the normalised URL as
// upstream; any other URL comes back normalised. Needs the relay's port from the installed
// source (set_relay_port_source); without one a gateway URL fails with "relay unavailable".
[[nodiscard]] Result<ResolvedBaseUrl> resolve_relay_base_url(
    std::string_view id, std::string_view base_url, std::string_view backend, bool full_path);
// The relay installs its blocking ensure-running operation here (the relay lives higher up).
using RelayPortSource = std::function<Result<std::uint16_t>()>;
void set_relay_port_source(RelayPortSource source);
[[nodiscard]] std::string relay_url_for(std::uint16_t port, std::string_view id);
// The gateway host (the one outside gateway whose providers go through the relay): the one set
// here inside the program, else PELMOR_GUI_GATEWAY_HOST when set, else the public one.
void set_gateway_host(std::string host);
[[nodiscard]] std::string gateway_api_host();

struct CustomProviderInput {
    std::string id;
    std::string model;
    std::string base_url;
    std::optional<std::string> name;
    std::optional<std::string> api_key;
    std::optional<std::string> api_backend;
    std::optional<std::vector<ProviderModelEntry>> models;
    std::optional<std::vector<ProviderEffortEntry>> efforts;
    std::optional<std::uint64_t> context_window;
    std::optional<bool> set_as_default;
    std::optional<bool> create_only;
    std::optional<bool> base_url_full_path;
};

// Adds or replaces the provider's table (the replaced one moves to the end of the file),
// optionally makes it the default, and returns the configuration read back. Blocks.
[[nodiscard]] Result<ProviderConfig> upsert_custom_provider(CustomProviderInput const& input);

// Writes the [models] default and reads the configuration back ("modelId is required" for a
// blank id).
[[nodiscard]] Result<ProviderConfig> set_default_model_and_reload(std::string_view model_id);

// Switches the route: "official" or "custom" with a listed provider id. Also brings the agent
// home's auth.json and the stored secrets' relay URL and default model in line.
[[nodiscard]] Result<ProviderConfig> activate_provider_route(
    std::string_view source, std::optional<std::string_view> provider_id);

// The blocking jobs of the provider commands.
[[nodiscard]] Result<ProviderConfig> provider_list_job();
[[nodiscard]] Result<ProviderConfig> provider_upsert_job(CustomProviderInput const& input);
[[nodiscard]] Result<ProviderConfig> provider_activate_job(
    std::string_view source, std::optional<std::string_view> provider_id);
[[nodiscard]] Result<ProviderConfig> provider_default_job(std::string_view model_id);
[[nodiscard]] Result<ProviderConfig> provider_remove_job(std::string_view id);

// Points the tables of gateway providers at the relay of this run (start-up and every
// listing): true when config.toml was rewritten. Needs the relay's port source for any
// gateway table; a replacement walk may be installed with set_provider_base_url_repair.
[[nodiscard]] Result<bool> repair_provider_base_urls();
void set_provider_base_url_repair(std::function<Result<bool>()> repair);

} // namespace pelmor
