#pragma once

#include "core/result.hpp"
#include "foundation/logging/logging.hpp"

#include <string_view>

namespace pelmor::logging {

// For a write the caller goes on past when it fails (the stored copy stays as it was, and the
// next write tries again): logs the failure as a warning of `target`, naming the write, so a
// disk that refuses writes shows in the log instead of vanishing.
template<typename T>
void warn_if_failed(Result<T> const& written, std::string_view target, std::string_view what)
{
    if (!written)
        logger(target)->warn("{} failed: {}", what, written.error().message);
}

} // namespace pelmor::logging
