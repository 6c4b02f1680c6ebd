#pragma once

#include "platform/process.hpp"
#include "foundation/proxy/proxy.hpp"

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

// The proxy choice put into effect: in a child's environment and in an HTTP client (libcurl)
// about to be used. Each call decides afresh (resolve_proxy_choice).
namespace pelmor {

// The eight variables a child gets for a `use` choice, in order: HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and their lower-case forms set to the URL, then NO_PROXY and no_proxy set to
// effective_no_proxy. Empty for inherit and direct.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> child_proxy_env_pairs(ProxyChoice const& choice);

// Applies the choice to a child about to start: inherit changes nothing; direct removes the
// eight variables; use sets them (full URL, credentials included, only in the child) and logs
// "proxy: child uses <redacted url> (source=<source>)".
void set_child_proxy_env(platform::SpawnRequest& request);
// The same for the agent connection's child.
void set_agent_proxy_env(platform::SpawnRequest& request);

// The same two steps with a given choice (the callers above resolve it first).
void apply_child_proxy_choice(platform::SpawnRequest& request, ProxyChoice const& choice);

// Applies the choice to a libcurl handle: inherit leaves libcurl's own environment routing;
// direct turns every proxy off; use sets the proxy with effective_no_proxy as bypass list. A
// URL libcurl refuses is logged ("proxy: invalid proxy <redacted> (<why>); using default
// routing") and the handle left as it was.
void apply_proxy_to_http_client(CURL* handle);
void apply_proxy_to_blocking_client(CURL* handle);
void apply_http_client_proxy_choice(CURL* handle, ProxyChoice const& choice);

} // namespace pelmor
