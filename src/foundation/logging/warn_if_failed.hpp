#pragma once

#include "foundation/logging/logging.hpp"

#include <string_view>

namespace pelmor::logging {

// For a write its caller goes on without (a stamp, a marker, a cached record): the failure
// leaves a warning in the log instead of vanishing. `outcome` is any Result.
template<typename Outcome>
void warn_if_failed(Outcome const& outcome, std::string_view target, std::string_view what)
{
    if (!outcome)
        logger(target)->warn("{} failed: {}", what, outcome.error().message);
}

} // namespace pelmor::logging
