#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::media::detail {

// "Sun, 06 Nov 1994 08:49:37 GMT" (the IMF-fixdate of RFC 9110).
[[nodiscard]] std::string format_http_date(std::chrono::sys_seconds time);

// An IMF-fixdate; nothing for any other form (a cache that sends one simply gets the file).
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

} // namespace pelmor::media::detail
