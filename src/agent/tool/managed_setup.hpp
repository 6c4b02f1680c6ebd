#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

// What the page is told about team-managed configuration: which of the four managed files lie
// in the agent home, and what the agent tool's own `inspect --json` report says about managed
// settings and their signature. The application never verifies signatures itself.
namespace pelmor {

struct ManagedSetupStatus {
    bool cli_found { false };
    std::string dovu_home;
    bool managed_config_present { false };
    bool requirements_present { false };
    bool config_signature_present { false };
    bool identity_signature_present { false };
    std::optional<bool> managed_settings_active;
    std::optional<bool> managed_settings_exists;
    std::optional<std::string> managed_settings_path;
    std::optional<bool> signature_verified;
    std::optional<std::string> signature_verify_source;
    std::optional<std::string> reason;
};

[[nodiscard]] nlohmann::ordered_json managed_setup_status_to_json(ManagedSetupStatus const& status);

// Reads the managed settings and the signature verdict out of an inspect report.
void read_inspect_report(nlohmann::json const& report, ManagedSetupStatus& status);

// The whole inspection: locate the tool, look for the files, wait at most `limit` for the
// report (the tool is ended with its group when it runs longer). Blocking; never fails.
[[nodiscard]] ManagedSetupStatus inspect_managed_setup(std::chrono::seconds limit = std::chrono::seconds(12));

} // namespace pelmor
