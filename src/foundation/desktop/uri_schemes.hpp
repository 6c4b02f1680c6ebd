#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelmor {

// A request of a URI scheme that a module serves to the web views ("media", "sbdl").
struct SchemeRequest {
    std::string uri;
    std::string path; // percent-decoding is left to the handler
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers exactly once, from any thread, possibly later.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder respond)>;

// Registers a scheme before the desktop shell starts; the shell installs every registered
// scheme on its web views, in registration order. A second registration of a name is
// ignored.
void register_uri_scheme(std::string name, SchemeHandler handler);

// The registered schemes, in registration order.
[[nodiscard]] std::vector<std::pair<std::string, SchemeHandler>> registered_uri_schemes();

} // namespace pelmor
