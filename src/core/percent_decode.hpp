#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// What a '+' stands for: itself (paths, URL paths) or a blank (form-encoded queries).
enum class PlusSign { literal, blank };

// One left-to-right pass: "%XX" (hex digits of either case) becomes its byte; a '%' without two
// hex digits after it stays as it is. The result is bytes: callers that show it as text make it
// valid UTF-8 themselves.
[[nodiscard]] std::string percent_decode(std::string_view text, PlusSign plus);

// The pairs of a form-encoded query ("a=1&b=x+y"), in order, keys and values decoded with '+' a
// blank. Empty pairs are skipped; a pair without '=' has an empty value.
struct QueryPair {
    std::string key;
    std::string value;
};
[[nodiscard]] std::vector<QueryPair> query_pairs(std::string_view query);

} // namespace pelmor
