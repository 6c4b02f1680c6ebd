#pragma once

namespace pelmor::platform {

// How this platform's file system tells two path texts apart.
struct PathRules {
    bool case_insensitive; // "A" and "a" name the same file (ASCII letters at least)
    bool backslash_separates; // '\' is a separator like '/', not a character of a name
};

// Linux: names are case-sensitive and '\' is an ordinary character of a name.
[[nodiscard]] PathRules path_rules();

} // namespace pelmor::platform
