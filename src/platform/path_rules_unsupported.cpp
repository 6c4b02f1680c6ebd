#include "platform/path_rules.hpp"

namespace pelmor::platform {

// The safer assumption elsewhere: texts that differ only by case or separator are one place.
PathRules path_rules()
{
    return { .case_insensitive = true, .backslash_separates = true };
}

} // namespace pelmor::platform
