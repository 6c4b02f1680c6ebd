#pragma once

#include <string_view>

namespace pelmor {

// The mode of a workflow run through the agent tool, from the page's free text: "launch" for
// run, start or launch (any ASCII letter case, blanks around ignored), "validate" for
// everything else, the empty text included.
[[nodiscard]] std::string_view workflow_run_mode(std::string_view text);

} // namespace pelmor
