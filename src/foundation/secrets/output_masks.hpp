#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// Maskers for two kinds of text the application shows: a hook script's output, line by line,
// and the team set-up payload the agent tool prints.
namespace pelmor {

// One line of a hook's output (without its line feed) with secrets replaced by "[REDACTED]": a
// line naming a secret key before a "=" or ":" keeps only what precedes that separator; known
// token prefixes keep the prefix; the value after "bearer " goes.
[[nodiscard]] std::string redact_hook_output(std::string_view line);

// Masks a JSON value in place: the values of secret-looking member names become "[REDACTED]",
// and every text passes through redact_secrets_in_text (trimmed).
void redact_setup_payload(nlohmann::json& value);
void redact_setup_payload(nlohmann::ordered_json& value);

// Whether a member name of the set-up payload names a secret.
[[nodiscard]] bool is_secret_payload_key(std::string_view name);

} // namespace pelmor
