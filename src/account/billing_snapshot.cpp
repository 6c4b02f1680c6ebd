/*
 * Turns the plan's billing record into ordered JSON and back, and keeps it in a cache file. Saving
 * goes from record to JSON text to a whole-file replacement; loading goes from a size-limited read
 * through a UTF-8 check to the strict reader, where one broken rule gives nothing instead of a
 * half-filled record. Writer and reader spell the same key names separately, so a key renamed in
 * one must be renamed in the other. No state is kept between calls.
 */
#include "account/billing_snapshot.hpp"

#include "agent/config/cli_auth.hpp"
#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/logging/warn_if_failed.hpp"
#include "platform/file_read.hpp"

#include <algorithm>
#include <cmath>

namespace pelmor {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

    // An absent value becomes null, not a missing key, so the record keeps the same shape whatever
    // is known.
    template<typename T>
    ordered optional_value(std::optional<T> const& value)
    {
        if (!value)
            return nullptr;
        // JSON has no form for NaN or infinity, so such a double is written as null. `if
        // constexpr` drops the test for the other types, for which `std::isfinite` would not
        // compile.
        if constexpr (std::is_same_v<T, double>)
            if (!std::isfinite(*value))
                return nullptr;
        return ordered(*value);
    }

    ordered finite_or_null(double value) { return std::isfinite(value) ? ordered(value) : ordered(nullptr); }

    // Reads one member by the cache's rules: missing is absent, null is absent, another type
    // breaks the record.
    struct FieldReader {
        // Only a reference: the parsed object must outlive the reader.
        json const& object;
        // Set by a failing read and not reset, so a caller can read all its fields in a row and
        // test once at the end.
        bool broken = false;

        // The branch follows T, and every type except bool and double is read as text. A double
        // takes any JSON number, so an integer 42 gives 42.0.
        template<typename T>
        std::optional<T> optional(char const* name)
        {
            auto found = object.find(name);
            if (found == object.end() || found->is_null())
                return std::nullopt;
            if constexpr (std::is_same_v<T, bool>) {
                if (found->is_boolean())
                    return found->get<bool>();
            } else if constexpr (std::is_same_v<T, double>) {
                if (found->is_number())
                    return found->get<double>();
            } else {
                if (found->is_string())
                    return found->get<std::string>();
            }
            // Reached only by a member that is present, not null and of the wrong type; absent and
            // null have already left without breaking the record.
            broken = true;
            return std::nullopt;
        }

        // Missing and null are tested here because `optional` lets both pass. A wrong type is left
        // to `optional`, which marks the record broken; the default T returned then only lets the
        // caller carry on to its test of `broken`.
        template<typename T>
        T required(char const* name)
        {
            auto found = object.find(name);
            if (found == object.end() || found->is_null()) {
                broken = true;
                return T {};
            }
            auto value = optional<T>(name);
            return value.value_or(T {});
        }
    };

    // The strict parse rejects a duplicate key at the top level only; products are checked
    // here against a second reading with duplicates detected.
    bool has_duplicate_keys(std::string_view text)
    {
        bool duplicate = false;
        // One list of keys per object still open, the innermost last. {"a":{"a":1}} is therefore
        // accepted, since the two keys sit in different lists, while {"a":1,"a":2} is a duplicate.
        std::vector<std::vector<std::string>> open;
        json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::object_start)
                open.emplace_back();
            else if (event == json::parse_event_t::object_end && !open.empty())
                open.pop_back();
            else if (event == json::parse_event_t::key && !open.empty()) {
                auto const& key = parsed.get_ref<std::string const&>();
                auto& seen = open.back();
                if (std::find(seen.begin(), seen.end(), key) != seen.end())
                    duplicate = true;
                seen.push_back(key);
            }
            // True keeps the value and lets parsing go on; a duplicate is only noted in the flag
            // and reported after the whole text has been read.
            return true;
        };
        // With exceptions off, malformed text gives a discarded value. That counts as a duplicate
        // too, so the caller turns it away by the same test.
        auto parsed = json::parse(text, check, false);
        return parsed.is_discarded() || duplicate;
    }

} // namespace

// `ordered_json` keeps insertion order, so the order of these statements is the order of the keys
// in the file.
ordered billing_snapshot_to_json(BillingSnapshot const& s)
{
    ordered out;
    out["available"] = s.available;
    out["source"] = s.source;
    out["message"] = optional_value(s.message);
    out["subscriptionTier"] = optional_value(s.subscription_tier);
    out["creditUsagePercent"] = optional_value(s.credit_usage_percent);
    out["remainingPercent"] = optional_value(s.remaining_percent);
    out["monthlyLimit"] = optional_value(s.monthly_limit);
    out["includedUsed"] = optional_value(s.included_used);
    out["totalUsed"] = optional_value(s.total_used);
    out["prepaidBalance"] = optional_value(s.prepaid_balance);
    out["onDemandEnabled"] = optional_value(s.on_demand_enabled);
    out["onDemandCap"] = optional_value(s.on_demand_cap);
    out["onDemandUsed"] = optional_value(s.on_demand_used);
    out["billingPeriodStart"] = optional_value(s.billing_period_start);
    out["billingPeriodEnd"] = optional_value(s.billing_period_end);
    out["resetsAt"] = optional_value(s.resets_at);
    out["isUnifiedBillingUser"] = optional_value(s.is_unified_billing_user);
    // Starts as an array so that a record without products is written as [] and not null; the
    // reader insists on an array.
    auto products = ordered::array();
    for (auto const& product : s.products)
        products.push_back(ordered { { "productId", product.product_id }, { "label", product.label },
            { "usedPercent", finite_or_null(product.used_percent) } });
    out["products"] = std::move(products);
    out["manageUrl"] = s.manage_url;
    out["subscribeUrl"] = s.subscribe_url;
    out["fetchedAt"] = optional_value(s.fetched_at);
    return out;
}

std::optional<BillingSnapshot> billing_snapshot_from_text(std::string_view text)
{
    // Goes first because it also covers objects nested in the products; the text is parsed a
    // second time below for its values.
    if (has_duplicate_keys(text))
        return std::nullopt;
    auto root = parse_json_unique_keys(text);
    if (!root || !root->is_object())
        return std::nullopt;
    // The reads below do not stop at the first bad member; `read.broken` gathers their failures.
    FieldReader read { *root };
    BillingSnapshot s;
    s.available = read.required<bool>("available");
    s.source = read.required<std::string>("source");
    s.message = read.optional<std::string>("message");
    s.subscription_tier = read.optional<std::string>("subscriptionTier");
    s.credit_usage_percent = read.optional<double>("creditUsagePercent");
    s.remaining_percent = read.optional<double>("remainingPercent");
    s.monthly_limit = read.optional<double>("monthlyLimit");
    s.included_used = read.optional<double>("includedUsed");
    s.total_used = read.optional<double>("totalUsed");
    s.prepaid_balance = read.optional<double>("prepaidBalance");
    s.on_demand_enabled = read.optional<bool>("onDemandEnabled");
    s.on_demand_cap = read.optional<double>("onDemandCap");
    s.on_demand_used = read.optional<double>("onDemandUsed");
    s.billing_period_start = read.optional<std::string>("billingPeriodStart");
    s.billing_period_end = read.optional<std::string>("billingPeriodEnd");
    s.resets_at = read.optional<std::string>("resetsAt");
    s.is_unified_billing_user = read.optional<bool>("isUnifiedBillingUser");
    s.manage_url = read.required<std::string>("manageUrl");
    s.subscribe_url = read.required<std::string>("subscribeUrl");
    s.fetched_at = read.optional<std::string>("fetchedAt");
    auto products = root->find("products");
    // The single test for all the reads above. The end check must stay before `is_array`, which
    // would otherwise dereference the end iterator. An empty array passes.
    if (read.broken || products == root->end() || !products->is_array())
        return std::nullopt;
    for (auto const& product : *products) {
        if (!product.is_object())
            return std::nullopt;
        auto id = product.find("productId");
        // A number written with a fraction, such as 3.0, is a float to the parser and is refused
        // even though its value is whole.
        if (id == product.end() || !id->is_number_integer())
            return std::nullopt;
        // Non-negative integers are parsed as unsigned, so only the signed kind can be below zero.
        // -1 leaves here, before the unsigned read below would turn it into a huge number.
        if (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)
            return std::nullopt;
        // Keeps the cast to 32 bits lossless: 4294967295 passes, while 4294967296 is refused
        // instead of wrapping to 0.
        if (id->get<std::uint64_t>() > 0xFFFF'FFFFull)
            return std::nullopt;
        // A fresh reader per product with its own flag; one bad product still drops the whole
        // snapshot.
        FieldReader line { product };
        QuotaProduct entry;
        entry.product_id = static_cast<std::uint32_t>(id->get<std::uint64_t>());
        entry.label = line.required<std::string>("label");
        entry.used_percent = line.required<double>("usedPercent");
        if (line.broken)
            return std::nullopt;
        s.products.push_back(std::move(entry));
    }
    return s;
}

std::filesystem::path billing_cache_path()
{
    return app_home_dir() / "account_billing_cache.json";
}

std::optional<BillingSnapshot> load_billing_cache()
{
    // 4 << 20 is 4,194,304 bytes. A file that cannot be read counts as no cache.
    auto bytes = platform::read_regular_file(billing_cache_path(), std::uint64_t { 4 } << 20);
    if (!bytes || !is_valid_utf8(*bytes))
        return std::nullopt;
    return billing_snapshot_from_text(*bytes);
}

void save_billing_cache(BillingSnapshot const& snapshot)
{
    // The folder has to exist before the write. A failure here is only logged, and the write is
    // still tried.
    logging::warn_if_failed(ensure_app_dirs(), "pelmor_gui_lib::account", "app folders for the billing cache");
    // Replaced whole: the tray reads this file without a lock.
    logging::warn_if_failed(write_private_file_atomically(billing_cache_path(), billing_snapshot_to_json(snapshot).dump(2)),
        "pelmor_gui_lib::account", "billing cache write");
}

} // namespace pelmor
