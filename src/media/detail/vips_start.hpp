#pragma once

namespace pelmor::media::detail {

// Starts libvips once per process, with its operation cache off: every picture here is decoded
// once for one answer, and the cache would only keep decoded pixels alive.
void ensure_vips();

} // namespace pelmor::media::detail
