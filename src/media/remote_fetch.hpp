#pragma once

#include "core/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Downloads of remote pictures for thumbnails, guarded against reaching this machine or its
// private network through a URL a page or an agent supplied: every host (the first and every
// redirect target) is resolved here, every address it resolves to must be public, and the
// connection goes to exactly the address that was checked, so a second lookup cannot swap it.
namespace pelmor::media {

// Why an address may not be fetched from, or nothing when it is public.
enum class AddressClass { public_address, loopback, private_network };
[[nodiscard]] AddressClass classify_address(boost::asio::ip::address const& address);

// The name "localhost" (any case, with or without a trailing dot, and its sub-domains) or a
// loopback address literal.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// How names become addresses and where connections go. The default resolves through the system
// and connects to the checked address. Tests replace both to stand for a network in which a
// public-looking name leads somewhere private, or a public address is reached on loopback.
struct FetchNetwork {
    std::function<Result<std::vector<boost::asio::ip::address>>(std::string const& host, std::string const& port)>
        resolve;
    // "host:port:connect-host:connect-port" entries handed to libcurl after the checks.
    std::vector<std::string> connect_to;
};

struct FetchLimits {
    std::size_t max_body = 12'582'912;
    std::chrono::seconds time_limit { 20 };
    int max_redirects = 5;
};

// GET with Accept "image/*,*/*;q=0.8", following up to five redirects, each re-checked. Errors
// are the thumbnail texts: "loopback url not allowed here", "private network url not allowed
// here", "download: …", "download status 404 Not Found", "remote image too large",
// "download body: …", "empty remote image".
[[nodiscard]] Result<std::string> fetch_remote_image(
    std::string const& url, FetchNetwork const& network = {}, FetchLimits const& limits = {});

} // namespace pelmor::media
