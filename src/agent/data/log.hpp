#pragma once

#include "foundation/logging/logging.hpp"

namespace pelmor::agent_data_log {

inline spdlog::logger& agent_data()
{
    static auto const logger = logging::logger("pelmor_gui_lib::agent_data");
    return *logger;
}

// The journal lines that diagnostics read by their fixed phrases.
inline spdlog::logger& session()
{
    static auto const logger = logging::logger("session");
    return *logger;
}

} // namespace pelmor::agent_data_log
