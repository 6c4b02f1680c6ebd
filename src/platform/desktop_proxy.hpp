#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::platform {

// One host and port of the desktop's manual proxy settings; unset when the host is empty.
struct ProxyEndpoint {
    std::string host;
    std::uint16_t port { 0 };
};

// The desktop's own proxy settings (Linux: GSettings org.gnome.system.proxy; Windows: the
// Internet Settings of the current user).
struct DesktopProxyConfig {
    std::string mode; // "none", "manual" or "auto"
    std::optional<ProxyEndpoint> http;
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> socks;
    std::vector<std::string> ignore_hosts;
    std::string autoconfig_url;
};

// nullopt when the platform keeps no such settings (the GSettings schema is not installed).
[[nodiscard]] std::optional<DesktopProxyConfig> read_desktop_proxy_config();

} // namespace pelmor::platform
