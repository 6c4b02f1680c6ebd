#pragma once

#include <span>
#include <string_view>

namespace pelmor {

// One built-in operation of the shell granted to the page, "plugin:<module>|<operation>",
// and how many grants name it.
struct GrantRow {
    std::string_view key;
    int grants;
};

// The granted operations, sorted by key bytes (generated from the command manifest).
[[nodiscard]] std::span<GrantRow const> granted_operations();

} // namespace pelmor
