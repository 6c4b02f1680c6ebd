#pragma once

// Stand-in for the phones' RPC methods until their module lands: the session codes against
// these two declarations, and the real module replaces this header and rpc_stub.cpp.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

namespace pelmor {

struct AppHandle;
struct MirrorHost;
struct SessionManager;

struct MirrorRpcError {
    std::string code;
    std::string message;
};

[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, MirrorRpcError>> dispatch_mirror_rpc(
    MirrorHost& host, AppHandle* app, std::shared_ptr<SessionManager> session_manager, std::string method,
    nlohmann::json params);

// The hello's account part: {displayName: null, signedIn: false} without an application.
[[nodiscard]] boost::asio::awaitable<nlohmann::json> mirror_account_summary(AppHandle* app);

} // namespace pelmor
