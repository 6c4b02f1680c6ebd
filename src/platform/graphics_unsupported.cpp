#include "platform/graphics.hpp"

namespace pelmor::platform {

// Elsewhere the system's own graphics stack is trusted to choose.
bool gpu_render_device_present(std::filesystem::path const&)
{
    return true;
}

} // namespace pelmor::platform
