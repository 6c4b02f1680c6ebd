/*
 * Hands out the session manager's loggers by topic. Each accessor fetches its logger on the first
 * call and keeps it in a function-local static, which the language initialises once even when
 * threads race. Later calls skip the lookup and would not notice another logger registered under
 * the same name.
 */
#pragma once

#include "foundation/logging/logging.hpp"

namespace pelmor::session_log {

// The session lines that diagnostics read by their fixed phrases.
inline spdlog::logger& session()
{
    static auto const logger = logging::logger("session");
    return *logger;
}

inline spdlog::logger& connect()
{
    static auto const logger = logging::logger("pelmor_gui_lib::session_manager::connect");
    return *logger;
}

inline spdlog::logger& process()
{
    static auto const logger = logging::logger("pelmor_gui_lib::session_manager::process");
    return *logger;
}

inline spdlog::logger& turn()
{
    static auto const logger = logging::logger("pelmor_gui_lib::session_manager::turn");
    return *logger;
}

inline spdlog::logger& stream()
{
    static auto const logger = logging::logger("pelmor_gui_lib::session_manager::stream");
    return *logger;
}

inline spdlog::logger& control()
{
    static auto const logger = logging::logger("pelmor_gui_lib::session_manager::control");
    return *logger;
}

} // namespace pelmor::session_log
