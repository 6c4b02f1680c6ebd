#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The hosts the agent recently reported as needing authorisation (AuthRequired on its error
// output): their remote servers are left out of new sessions for 30 minutes, until a forced
// token refresh for the host succeeds, or until the MCP caches are cleared.
namespace pelmor::mcp {

inline constexpr std::chrono::seconds auth_mark_lifetime { 1800 };

// Marks `host` (already a host key) now, replacing an earlier time; whether it was marked
// already (a mark of 30 minutes or more counts as none).
bool mark_auth_required_host(std::string const& host);
// Whether `host` is marked; marks of 30 minutes or more are dropped first.
[[nodiscard]] bool auth_required_host_marked(std::string const& host);
void unmark_auth_required_host(std::string const& host);
void clear_auth_required_hosts();

// Moves on whenever a mark is taken away (unmark, clear) or set back in time: whoever remembers
// having marked a host lately must mark it again once this changed.
[[nodiscard]] std::uint64_t auth_marks_generation();

// For tests: marks `host` as if it had been marked `age` ago.
void mark_auth_required_host_at(std::string const& host, std::chrono::steady_clock::duration age);

} // namespace pelmor::mcp
