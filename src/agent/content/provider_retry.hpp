#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// When to stop waiting for a model provider that the agent keeps retrying. Pure functions.
namespace pelmor {

// The host never waits for more provider retries than this, whatever the agent announces.
inline constexpr std::uint32_t provider_retry_host_cap = 15;

// The agent's retry budget limited to 1..15.
[[nodiscard]] std::uint32_t clamp_retry_budget(std::uint32_t max_retries);

// True when the turn is to be given up after this retry notice: the agent said it gave up,
// a network failure is still there at the third attempt, or the budget (cut to two thirds
// for a failing status) is spent.
[[nodiscard]] bool retry_should_abort(
    std::uint32_t attempt, std::uint32_t max_retries, std::string_view status, std::string_view reason);

// The error text of a turn given up this way; `budget` is the limited maximum.
[[nodiscard]] std::string provider_retry_failure_message(
    std::uint32_t attempt, std::uint32_t budget, std::string_view reason);

} // namespace pelmor
