#pragma once

#include <filesystem>

namespace pelmor::platform {

// Whether the machine has a graphics device that OpenGL can render on: a DRM render node
// (Mesa's drivers, recent NVIDIA) or NVIDIA's own control device, looked for under `devices`.
// Without one, OpenGL is emulated on the processor (llvmpipe), which costs memory and start-up
// time and draws no faster than plain software painting.
[[nodiscard]] bool gpu_render_device_present(std::filesystem::path const& devices = "/dev");

} // namespace pelmor::platform
