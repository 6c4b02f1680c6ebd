#pragma once

// The public tunnel: Cloudflare's `cloudflared` run as a child (a local program, or its
// container image through Docker) that publishes the mirror's loopback port on a quick-tunnel
// address. The client tells nobody when the tunnel is usable except through its log lines, so
// its output is read line by line until the address and the registration line have shown.

#include "mirror/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

inline constexpr std::string_view tunnel_container_prefix = "dovu-mirror-cloudflared-";
inline constexpr std::string_view tunnel_container_label = "ver.uzizada.dedora=1";
inline constexpr std::string_view tunnel_default_image = "cloudflare/cloudflared:latest";
// A line longer than this is cut: a client that floods one endless line must not fill memory.
inline constexpr std::size_t tunnel_line_limit = 16 * 1024;

// The public https:// address in one output line of the tunnel client, if it holds one on
// the provider's tunnel domains; trailing "/" stays.
[[nodiscard]] std::optional<std::string> find_tunnel_url(std::string_view line);

// The verdict of watching one attempt's output.
struct TunnelReadiness {
    bool ok = false;
    std::string url; // on success
    bool registered = false; // on success
    std::string message; // on failure
    bool retry_over_http2 = false; // on failure
};

// The watcher's reading of the lines, without any I/O: `feed` each line in arrival order
// until it gives a verdict; `finish` gives the verdict at the end of the output.
class TunnelOutputWatch {
public:
    explicit TunnelOutputWatch(bool quic_fail_fast)
        : m_quic_fail_fast(quic_fail_fast)
    {
    }

    [[nodiscard]] std::optional<TunnelReadiness> feed(std::string_view line);
    [[nodiscard]] TunnelReadiness finish() const;

private:
    std::optional<std::string> m_url;
    bool m_registered = false;
    int m_quic_failures = 0;
    bool m_quic_fail_fast = false;
};

// Cuts a byte stream into lines: the line feed (and a carriage return just before it) is
// removed, bytes that are not UTF-8 become U+FFFD, and a line is cut at `tunnel_line_limit`
// bytes (the rest of it up to the next line feed is dropped).
class TunnelLineSplitter {
public:
    [[nodiscard]] std::vector<std::string> feed(std::string_view bytes);
    // The last line when the output ended without a line feed.
    [[nodiscard]] std::optional<std::string> finish();

private:
    std::string m_partial;
    bool m_dropping = false;
};

// How to run the client: the local program, or Docker with an image and a container name.
struct TunnelSpec {
    enum class Kind { host_binary, docker };
    Kind kind = Kind::host_binary;
    std::filesystem::path program;
    std::string image;
    std::string container;
    bool use_http2 = false;
    std::uint16_t port = 0;
};

[[nodiscard]] std::string_view tunnel_kind_text(TunnelSpec::Kind kind);

// The client's arguments, in order, for one attempt.
[[nodiscard]] std::vector<std::string> tunnel_command_arguments(TunnelSpec const& spec);

// The first of: `cloudflared` on PATH; PELMOR_CLOUDFLARED_PATH (else DOVU_CLOUDFLARED_PATH)
// naming a file; the Program Files install; else Docker (on PATH or its Program Files
// install). The error text when neither exists.
[[nodiscard]] Result<TunnelSpec> choose_tunnel_program(std::uint16_t port);

// DOVU_MIRROR_CLOUDFLARED_IMAGE, else PELMOR_MIRROR_CLOUDFLARED_IMAGE, else the default.
[[nodiscard]] std::string tunnel_image();

// Up to 32 container ids (1 to 64 hexadecimal digits per trimmed line) from `docker ps -q`.
[[nodiscard]] std::vector<std::string> stale_container_ids(std::string_view listing);

// Time limits of a start; tests shorten them.
struct TunnelTimings {
    std::chrono::milliseconds host_ready { 90'000 };
    std::chrono::milliseconds docker_ready { 180'000 };
    std::chrono::milliseconds docker_probe { 8'000 };
};

// Starts the tunnel for 127.0.0.1:<port> (with the one HTTP/2 retry of the Docker variant)
// and hands the host a running tunnel, or the failure text it shows as the status error.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<MirrorTunnel>>> start_tunnel_adapter(
    std::uint16_t port, TunnelTimings timings);

// A token set by the operator is refused while a public tunnel is on unless it is as strong as
// a generated one: 43 characters or more, with at least 16 different ones.
[[nodiscard]] bool token_strong_enough_for_tunnel(std::string_view token);

} // namespace pelmor
