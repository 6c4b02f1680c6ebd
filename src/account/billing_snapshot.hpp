#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The plan's billing as the account page, the tray and the mirror show it, and its cache
// account_billing_cache.json in the application home (replaced whole, so the tray never reads
// half of it).
namespace pelmor {

struct QuotaProduct {
    std::uint32_t product_id = 0;
    std::string label;
    double used_percent = 0;
};

struct BillingSnapshot {
    bool available = false;
    std::string source;
    std::optional<std::string> message;
    std::optional<std::string> subscription_tier;
    std::optional<double> credit_usage_percent;
    std::optional<double> remaining_percent;
    std::optional<double> monthly_limit;
    std::optional<double> included_used;
    std::optional<double> total_used;
    std::optional<double> prepaid_balance;
    std::optional<bool> on_demand_enabled;
    std::optional<double> on_demand_cap;
    std::optional<double> on_demand_used;
    std::optional<std::string> billing_period_start;
    std::optional<std::string> billing_period_end;
    std::optional<std::string> resets_at;
    std::optional<bool> is_unified_billing_user;
    std::vector<QuotaProduct> products;
    std::string manage_url;
    std::string subscribe_url;
    std::optional<std::string> fetched_at;
};

// All 21 keys in order, absent values null.
[[nodiscard]] nlohmann::ordered_json billing_snapshot_to_json(BillingSnapshot const& snapshot);
// The strict reader of the cache's form: nothing for any broken rule.
[[nodiscard]] std::optional<BillingSnapshot> billing_snapshot_from_text(std::string_view text);

[[nodiscard]] std::filesystem::path billing_cache_path();
[[nodiscard]] std::optional<BillingSnapshot> load_billing_cache();
// Never reports a failure.
void save_billing_cache(BillingSnapshot const& snapshot);

} // namespace pelmor
