#pragma once

#include "mirror/host.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace pelmor {

// A bound mirror server: the port it listens on and the signal that ends it.
struct MirrorServerBinding {
    std::uint16_t port = 0;
    MirrorStopSignal stop;
};

// Binds 127.0.0.1:<port> (0: any free port) and serves the mirror's routes there on the
// shared run time until the stop signal is sent or dropped. `dist` is the page's folder; empty
// means the page compiled into the program. Fails with "mirror bind 127.0.0.1:<port>: …" or
// "mirror local_addr: …".
[[nodiscard]] Result<MirrorServerBinding> bind_mirror_server(
    std::string dist, std::shared_ptr<MirrorHost> host, std::uint16_t port);

} // namespace pelmor
