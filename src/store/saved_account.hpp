#pragma once

#include <optional>
#include <string>

namespace pelmor {

// One saved account profile as command results show it.
struct SavedAccount {
    std::string id;
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::string label;
    std::string updated_at; // as stored
};

// Compact JSON with the keys id, email (null when absent), displayName (null when absent),
// label, updatedAt, in this order.
[[nodiscard]] std::string serialize_saved_account(SavedAccount const& account);

} // namespace pelmor
