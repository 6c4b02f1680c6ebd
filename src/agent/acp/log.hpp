#pragma once

#include "foundation/logging/logging.hpp"

namespace pelmor::acp {

// The client's log target; every line of it begins with "acp".
inline spdlog::logger& log()
{
    static auto const logger = logging::logger("pelmor_gui_lib::acp_client");
    return *logger;
}

} // namespace pelmor::acp
