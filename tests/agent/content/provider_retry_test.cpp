/*
 * Checks when a failing provider request should stop being retried, and the message shown once it
 * has. The decision depends on the attempt number, the budget, a status word and a reason text,
 * and the table sets these against each other near their limits. A second test covers the reduced
 * limit for each budget from 1 to 15.
 */
#include "agent/content/provider_retry.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    struct RetryCase {
        char const* name;
        std::uint32_t attempt;
        std::uint32_t budget;
        char const* status;
        char const* reason;
        // True when no further attempt should be made.
        bool abort;
    };

    TEST(ProviderRetryAbort, MatchesTable)
    {
        // A budget of 6 is cut to 4 by "failed", so attempt 3 goes on and attempt 4 stops. A
        // network reason stops at attempt 3 even with a budget of 15; "timed out" counts as one,
        // "timeout" does not.
        RetryCase const cases[] = {
            { "retrying_under_budget", 4, 5, "retrying", "", false },
            { "retrying_at_budget", 5, 5, "retrying", "", true },
            { "failed_cuts_budget_keep", 3, 6, "failed", "", false },
            { "failed_cuts_budget_stop", 4, 6, "failed", "", true },
            { "error_status_cuts_budget", 4, 6, "error", "", true },
            { "errors_status_does_not_cut", 4, 6, "errors", "", false },
            { "exhausted_any_case", 0, 15, "Exhausted", "", true },
            { "gave_up", 1, 15, "x_gave_up", "", true },
            { "unicode_lowercase_abort", 1, 15, "ABORTED", "", true },
            { "network_failure_third_attempt", 3, 15, "retrying", "Connection Refused by peer", true },
            { "network_failure_second_attempt", 2, 15, "retrying", "connection refused", false },
            { "network_failure_second_attempt_small_budget", 2, 2, "retrying", "connection refused", true },
            { "timeout_is_not_network", 5, 15, "retrying", "timeout", false },
            { "timed_out_is_network", 3, 15, "retrying", "request timed out", true },
            { "budget_zero_is_one", 1, 0, "retrying", "", true },
            { "budget_zero_attempt_zero", 0, 0, "retrying", "", false },
            { "budget_forty_is_fifteen_keep", 14, 40, "retrying", "", false },
            { "budget_forty_is_fifteen_stop", 15, 40, "retrying", "", true },
            { "empty_reason_skips_network_rule", 3, 15, "retrying", "", false },
        };
        // The name is printed on failure because one test runs all rows and goes on after a
        // mismatch.
        for (auto const& c : cases)
            EXPECT_EQ(retry_should_abort(c.attempt, c.budget, c.status, c.reason), c.abort) << c.name;
    }

    TEST(ProviderRetryAbort, FailingLimitsByBudget)
    {
        // Indexed by budget; entry 0 is filler. Each limit is two thirds of the budget rounded
        // down, but at least 1: 7 gives 4, and 1 gives 1. That minimum also keeps limit - 1 from
        // wrapping around.
        std::uint32_t const limits[] = { 1, 1, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8, 8, 9, 10 };
        for (std::uint32_t budget = 1; budget <= 15; ++budget) {
            auto limit = limits[budget];
            EXPECT_FALSE(retry_should_abort(limit - 1, budget, "failed", "")) << budget;
            EXPECT_TRUE(retry_should_abort(limit, budget, "failed", "")) << budget;
        }
    }

    TEST(ProviderRetryMessage, BlankReasonLeftOut)
    {
        EXPECT_EQ(provider_retry_failure_message(3, 3, "  "), "Provider request failed after 3 attempts (budget 3)");
        // The reason is added untrimmed, hence two spaces after the colon.
        EXPECT_EQ(provider_retry_failure_message(4, 6, " dns error"),
            "Provider request failed after 4 attempts (budget 6):  dns error");
        EXPECT_EQ(clamp_retry_budget(0), 1u);
        EXPECT_EQ(clamp_retry_budget(40), 15u);
    }

} // namespace
} // namespace pelmor
