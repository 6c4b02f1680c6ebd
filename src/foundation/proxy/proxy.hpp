#pragma once

#include "platform/desktop_proxy.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The proxy choice of every outgoing connection and every child: the user's settings first,
// then the application's proxy variables, then the desktop's own proxy settings (with a PAC
// script read only from a loopback host or a local file, scanned as text, never run). Nothing
// is cached. A proxy URL appears in logs only through redact_proxy_url.
namespace pelmor {

enum class ProxySource : std::uint8_t {
    direct, // proxyMode "none"
    manual, // the settings' proxyUrl
    env, // a proxy variable of the application's environment
    system_http, // the desktop's HTTP or HTTPS proxy
    system_socks, // the desktop's SOCKS proxy
    system_pac, // an entry of the desktop's local PAC script
    none, // nothing usable
};

// "Manual", "SystemHttp" …, as log lines show the source.
[[nodiscard]] std::string_view proxy_source_log_name(ProxySource source);
// "manual", "system_http" …, as the doctor's report shows it.
[[nodiscard]] std::string_view proxy_source_report_name(ProxySource source);

enum class ProxyDecisionKind {
    inherit, // change nothing: clients keep their default routing, children their environment
    direct, // no proxy at all
    use, // `url`, with `no_proxy` bypassing it
};

struct ProxyDecision {
    ProxyDecisionKind kind { ProxyDecisionKind::inherit };
    std::string url {}; // with use: trimmed, otherwise as found
    std::optional<std::string> no_proxy {}; // with use: comma-separated, without the defaults
};

struct ProxyChoice {
    ProxyDecision decision;
    ProxySource source { ProxySource::none };
};

// What the desktop's settings yield.
struct SystemProxySettings {
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
    bool pac_unresolved { false };
    std::optional<ProxySource> kind; // present exactly with proxy_url
};

inline constexpr std::string_view default_no_proxy = "localhost,127.0.0.1,::1";

// Decides afresh from the settings, the environment and the desktop. Never fails; may block
// for a settings read and up to 2 s of PAC fetch.
[[nodiscard]] ProxyChoice resolve_proxy_choice();

// The desktop's proxy settings turned into a proxy (the platform's reader decides where they
// come from).
[[nodiscard]] SystemProxySettings read_system_proxy_settings();
[[nodiscard]] SystemProxySettings system_proxy_settings_from(platform::DesktopProxyConfig const& config);

// A URL with scheme http, https, socks5 or socks5h and a host.
[[nodiscard]] bool is_valid_proxy_url(std::string_view text);

// Scheme, host and any non-default port only: never credentials, path or query.
// "<unparseable-proxy-url>" for text that is not a URL.
[[nodiscard]] std::string redact_proxy_url(std::string_view text);

// default_no_proxy, then "," and the list when it is not blank.
[[nodiscard]] std::string effective_no_proxy(std::optional<std::string_view> list);

// The settings' list first, then the desktop's, without blanks and without repeats (ASCII
// case ignored). A single list is passed on trimmed, as written.
[[nodiscard]] std::optional<std::string> merge_no_proxy_lists(
    std::optional<std::string_view> settings_list, std::optional<std::string_view> system_list);

// The first usable PROXY entry of a PAC script's text, else its first SOCKS5, else SOCKS.
[[nodiscard]] std::optional<std::string> scan_pac_text(std::string_view text);

// The PAC script named by `autoconfig_url`, resolved to a proxy: a file:// URL or an http(s)
// URL on a loopback host (fetched directly, 2 s limit); nullopt when that gives nothing.
[[nodiscard]] std::optional<std::string> resolve_pac_proxy(std::string_view autoconfig_url);

[[nodiscard]] bool is_loopback_pac_host(std::string_view host);

} // namespace pelmor
