#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelmor::media::detail {

// URL-safe alphabet (RFC 4648 section 5) without padding.
[[nodiscard]] std::string encode_base64url(std::string_view bytes);

} // namespace pelmor::media::detail
