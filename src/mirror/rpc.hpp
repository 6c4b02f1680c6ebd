#pragma once

// The phone's request methods: the nineteen names a mirror client may call over its
// WebSocket, the read-only refusals, and the records they answer with. A method reaches the
// same stores and session operations as the desktop command of the same purpose.

#include "mirror/frames.hpp"
#include "store/attachment.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

struct AppHandle;
struct MirrorHost;
struct SessionManager;
struct SessionMeta;
struct AppSettings;

// The failure of one phone call: `code` is "BAD_PARAMS", "HOST_ERROR", "NOT_READY" or
// "UNSUPPORTED"; the session frames both into the response.
struct MirrorRpcError {
    std::string code;
    std::string message;

    bool operator==(MirrorRpcError const&) const = default;
};

using MirrorRpcOutcome = std::expected<nlohmann::json, MirrorRpcError>;

// Runs one phone call. `app` and `manager` are the two halves of the host context, either
// possibly null (the mirror was started without them); a method that needs a missing half
// answers NOT_READY. Objects in the result are plain (sorted) JSON, so their keys leave the
// mirror in byte order. Never throws.
boost::asio::awaitable<MirrorRpcOutcome> dispatch_mirror_rpc(MirrorHost& host, AppHandle* app,
    std::shared_ptr<SessionManager> manager, std::string method, nlohmann::json params);

// The methods refused while the phone is read-only, and the desktop commands a phone may
// never call (answered like an unknown name).
[[nodiscard]] bool is_read_only_refused_method(std::string_view method);

// A read-only phone changes nothing: besides the methods above, an automatic title and a
// connect that names a project folder are refused too.
[[nodiscard]] bool is_read_only_refused_call(std::string_view method, nlohmann::json const& params);
[[nodiscard]] bool is_desktop_only_method(std::string_view method);

// The first key of `keys` whose value is a text that is not blank, trimmed; nothing for
// params that are not an object.
[[nodiscard]] std::optional<std::string> rpc_string_param(
    nlohmann::json const& params, std::initializer_list<std::string_view> keys);

// `rpcId`, else `rpc_id`: a non-negative whole number (saturated to 64 bits) or a text of
// decimal digits with an optional "+".
[[nodiscard]] std::optional<std::uint64_t> rpc_id_param(nlohmann::json const& params);

// `attachments` (else `Attachments`) as a list of {path, name, isDir}; elements without a
// usable path are skipped, and an empty result is nothing.
[[nodiscard]] std::optional<std::vector<MessageAttachmentStored>> parse_rpc_attachments(nlohmann::json const& params);

// "UNSUPPORTED", "unsupported method: <method>".
[[nodiscard]] MirrorRpcError unsupported_method_error(std::string_view method);

// Tells the desktop window (`sessions://changed`) and every connected phone that the chat
// list changed. Nothing without an application handle.
void fan_out_sessions_changed(AppHandle* app, std::string_view reason, std::string_view session_id);

// The records of the methods.
[[nodiscard]] nlohmann::json mirror_settings_view(AppSettings const& settings);
// The account status record as the desktop's account page gets it, read without asking the
// account service (a phone never makes the host send a request there).
[[nodiscard]] boost::asio::awaitable<nlohmann::ordered_json> mirror_account_status();

// The account part of a phone's hello: {channel, displayName, email, signedIn} from the account
// status; {displayName: null, signedIn: false} without an application handle.
[[nodiscard]] boost::asio::awaitable<nlohmann::json> mirror_account_summary(AppHandle* app);
[[nodiscard]] nlohmann::json mirror_models_catalog();
[[nodiscard]] nlohmann::json mirror_voice_availability();

} // namespace pelmor
