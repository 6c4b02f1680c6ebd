#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace pelmor {

// Decodes standard Base64 (A-Z, a-z, 0-9, "+", "/") strictly: the length a multiple of four,
// "=" padding only at the end and only where the length needs it, no white space, and the
// unused bits of the last symbol zero. The error describes the first fault ("Invalid symbol
// 32, offset 4.", "Invalid input length.", "Invalid padding.", "Invalid last symbol 66,
// offset 3.").
[[nodiscard]] Result<std::string> decode_base64_strict(std::string_view text);

} // namespace pelmor
