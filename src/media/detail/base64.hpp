#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelmor::media::detail {

// Standard alphabet, "=" padding required, no white space. The error describes the fault.
[[nodiscard]] std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

// URL-safe alphabet (RFC 4648 section 5) without padding.
[[nodiscard]] std::string encode_base64url(std::string_view bytes);

} // namespace pelmor::media::detail
