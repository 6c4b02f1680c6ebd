// Stand-in until the phones' RPC methods land: every method is unsupported.
#include "mirror/rpc_stub.hpp"

namespace pelmor {

boost::asio::awaitable<std::expected<nlohmann::json, MirrorRpcError>> dispatch_mirror_rpc(
    MirrorHost&, AppHandle*, std::shared_ptr<SessionManager>, std::string method, nlohmann::json)
{
    co_return std::unexpected(MirrorRpcError { "UNSUPPORTED", "unsupported method: " + method });
}

boost::asio::awaitable<nlohmann::json> mirror_account_summary(AppHandle*)
{
    co_return nlohmann::json { { "displayName", nullptr }, { "signedIn", false } };
}

} // namespace pelmor
