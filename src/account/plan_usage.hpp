#pragma once

#include "core/timestamp.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plan's usage read from an auth/me reply of the account service, and the compact quota of
// one account made from it.
namespace pelmor {

struct PlanUsageLine {
    std::string label;
    std::uint32_t product_id = 0;
    double used_percent = 0;
};

struct PlanUsageEvent {
    std::string id;
    std::string label;
    std::optional<std::string> product_model;
    std::optional<std::string> created_at;
    std::uint64_t tokens = 0;
};

struct PlanUsage {
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    std::optional<double> fast_remaining;
    std::optional<double> fast_limit;
    std::optional<double> premium_remaining;
    std::optional<double> premium_limit;
    std::optional<double> top_up_remaining;
    std::optional<double> boost;
    std::vector<PlanUsageLine> lines;
    std::vector<PlanUsageEvent> recent_events; // at most 40
    std::optional<std::string> title;
    std::optional<std::string> plan_id;
    std::optional<std::string> resets_at;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
};

// Reads any JSON value leniently; never fails.
[[nodiscard]] PlanUsage format_plan_usage(nlohmann::json const& body);

struct PlanQuotaProduct {
    std::string label;
    std::uint32_t product_id = 2;
    float used_percent = 0;
};

struct PlanQuota {
    std::vector<PlanQuotaProduct> products;
    std::string source; // "membership-me", "membership-me-partial" or "error"
    std::optional<std::string> message;
    Timestamp fetched_at {};
    float used_percent = 0;
    float remaining_percent = 100;
    std::optional<Timestamp> resets_at;
};

// The quota of an auth/me reply body.
[[nodiscard]] PlanQuota plan_quota_from_usage(PlanUsage const& usage);

// The quota for a bearer token: auth/me, once more after a failure, else the "error" quota.
// Blocks on the requests.
[[nodiscard]] PlanQuota fetch_plan_quota(std::string_view token);

} // namespace pelmor
