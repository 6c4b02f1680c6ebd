// Stand-in until the tunnel adapter lands: no tunnel can be started, so a start without
// the no-tunnel switch ends in phase "error" and keeps serving on the loopback address.
#include "mirror/host.hpp"

namespace pelmor {

boost::asio::awaitable<std::expected<std::shared_ptr<MirrorTunnel>, std::string>> start_mirror_tunnel(std::uint16_t)
{
    co_return std::unexpected(std::string("cloudflared tunnel: not available in this build"));
}

} // namespace pelmor
