#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

inline constexpr std::string_view redacted_marker = "[REDACTED]";

// The text with the stored API keys and long token-like words replaced by "[REDACTED]". The
// words are joined again with single spaces and each is followed by one, so line breaks and
// runs of blanks do not survive; callers that show the result trim it. Reads the stored keys
// through the cached secrets loader. Never fails.
[[nodiscard]] std::string redact_secrets_in_text(std::string_view text);

// The same masking, with every white-space run kept as it was: for output whose lines matter.
[[nodiscard]] std::string redact_secrets_keeping_layout(std::string_view text);

// The joined form with the two stored keys given (either may be absent).
[[nodiscard]] std::string redact_secrets_with_keys(
    std::string_view text, std::optional<std::string> const& official_key, std::optional<std::string> const& relay_key);

} // namespace pelmor
