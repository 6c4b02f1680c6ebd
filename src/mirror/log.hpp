#pragma once

#include "foundation/logging/logging.hpp"

#include <memory>

namespace pelmor {

// The mirror's loggers: its life and control, and the HTTP requests it serves.
[[nodiscard]] inline std::shared_ptr<spdlog::logger> mirror_log()
{
    return logging::logger("pelmor_gui_lib::mirror");
}

[[nodiscard]] inline std::shared_ptr<spdlog::logger> mirror_http_log()
{
    return logging::logger("pelmor_gui_lib::mirror::http");
}

} // namespace pelmor
