#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmor {

// Decodes standard Base64 (A-Z, a-z, 0-9, "+", "/") strictly: the length a multiple of four,
// "=" padding only at the end and only where the length needs it, no white space, and the
// unused bits of the last symbol zero. The error describes the first fault ("Invalid symbol
// 32, offset 4.", "Invalid input length.", "Invalid padding.", "Invalid last symbol 66,
// offset 3.").
[[nodiscard]] Result<std::string> decode_base64_strict(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5: "-" and "_") without padding.
[[nodiscard]] std::string encode_base64url(std::string_view bytes);

// A secret for a URL or a header: `byte_count` bytes of the system's cryptographic random
// source in URL-safe Base64 without padding (43 characters for 32 bytes). Fails only when the
// random source does.
[[nodiscard]] Result<std::string> random_token_base64url(std::size_t byte_count);

} // namespace pelmor
