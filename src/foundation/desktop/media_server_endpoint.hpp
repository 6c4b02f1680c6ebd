#pragma once

#include <optional>
#include <string>

namespace pelmor {

// Where the local media HTTP server listens and the token it asks for on every request.
struct MediaServerEndpoint {
    std::string base_url; // "http://127.0.0.1:<port>", no trailing slash
    std::string token;
};

// The media server registers its endpoint once it listens; later registrations are ignored.
void register_media_server_endpoint(MediaServerEndpoint endpoint);

// The registered endpoint, or nothing while the server is not (yet) listening.
[[nodiscard]] std::optional<MediaServerEndpoint> registered_media_server_endpoint();

} // namespace pelmor
