/*
 * Judges from a single retry notice whether a turn is given up, and words the error for it.
 * retry_should_abort looks at the status words first, then at a network failure that lasts, and
 * last at the attempt number against the limited budget. Nothing is remembered between notices, so
 * the caller has to pass the attempt number each time.
 */
#include "agent/content/provider_retry.hpp"

#include "agent/content/agent_text.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace pelmor {

namespace {


    // Failures that another attempt will not cure soon.
    bool is_network_failure(std::string_view reason)
    {
        // New signs must be in lower case, because the reason is lowered before the search.
        // "connect" also covers words such as "disconnected".
        static constexpr std::array<std::string_view, 11> signs = { "error sending request", "connection reset",
            "connection refused", "network is unreachable", "name or service not known", "dns error",
            "failed to lookup address", "no route to host", "timed out", "connect", "sending request" };
        auto lowered = ascii_lower(reason);
        return std::any_of(signs.begin(), signs.end(), [&](auto sign) { return lowered.contains(sign); });
    }

} // namespace

std::uint32_t clamp_retry_budget(std::uint32_t max_retries)
{
    return std::clamp<std::uint32_t>(max_retries, 1, provider_retry_host_cap);
}

bool retry_should_abort(
    std::uint32_t attempt, std::uint32_t max_retries, std::string_view status, std::string_view reason)
{
    auto lowered_status = agent_text::unicode_lower(status);
    for (auto word : { "exhaust", "gave_up", "give_up", "abort" })
        if (lowered_status.contains(word))
            return true;
    if (!reason.empty() && attempt >= 3 && is_network_failure(reason))
        return true;
    auto budget = clamp_retry_budget(max_retries);
    bool failing = lowered_status.contains("fail") || lowered_status == "error";
    // An announced 20 is limited to 15, and a failing status cuts that to 10. A budget of 1 would
    // be cut to 0 by the integer division, so it is lifted back to 1.
    auto limit = failing ? std::max<std::uint32_t>(budget * 2 / 3, 1) : budget;
    return attempt >= limit;
}

std::string provider_retry_failure_message(std::uint32_t attempt, std::uint32_t budget, std::string_view reason)
{
    if (agent_text::is_blank(reason))
        return fmt::format("Provider request failed after {} attempts (budget {})", attempt, budget);
    return fmt::format("Provider request failed after {} attempts (budget {}): {}", attempt, budget, reason);
}

} // namespace pelmor
