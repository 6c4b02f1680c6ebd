#pragma once

#include <string>
#include <string_view>

// The two extension namespaces of the agent protocol, each held once for the whole program.
// The agent vendor's namespace names its extension methods ("_<vendor>/session/fork",
// "<vendor>/rewind/execute") and its member inside `_meta` objects; the maker's namespace names
// this application's own internal methods and capability flags ("<maker>/internal/...").
namespace pelmor::acp {

inline constexpr std::string_view vendor_prefix = "yrva.dev";
inline constexpr std::string_view maker_prefix = "pelmor.dev";

// "_<vendor><suffix>": a vendor extension method as the agent sends and receives it.
[[nodiscard]] inline std::string vendor_method(std::string_view suffix)
{
    return "_" + std::string(vendor_prefix) + std::string(suffix);
}

// "<maker><suffix>": the maker's own method or capability name.
[[nodiscard]] inline std::string maker_name(std::string_view suffix)
{
    return std::string(maker_prefix) + std::string(suffix);
}

// The maker's request that asks a shared agent process to forget agent sessions.
[[nodiscard]] inline std::string evict_sessions_method()
{
    return maker_name("/internal/evict_sessions");
}

} // namespace pelmor::acp
