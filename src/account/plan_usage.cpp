/*
 * Turns an auth/me reply of the account service into usage figures and a short quota.
 * fetch_plan_quota drives it: the reply body goes through format_plan_usage, which pulls out plan,
 * counters, lines and recent events, and plan_quota_from_usage then reduces those to one
 * percentage with a source tag. Reading is tolerant throughout: a member that is missing or has
 * the wrong type becomes an empty optional or zero, so only a failed request leads to the "error"
 * quota. No state is kept between calls.
 */
#include "account/plan_usage.hpp"

#include "account/membership_service.hpp"
#include "foundation/logging/logging.hpp"

#include <algorithm>
#include <cmath>

namespace pelmor {

using json = nlohmann::json;

namespace {

    constexpr std::size_t recent_event_limit = 40;

    // `name` of the root, else of the root's `account` object; present-in-root wins whatever
    // its value.
    json const* root_or_account(json const& body, char const* name)
    {
        // A null or wrongly typed member in the root still hides the one under `account`, so
        // callers check the type themselves. The returned pointer points into `body`, which must
        // outlive it.
        if (auto found = body.find(name); found != body.end())
            return &*found;
        if (auto account = body.find("account"); account != body.end() && account->is_object())
            if (auto found = account->find(name); found != account->end())
                return &*found;
        return nullptr;
    }

    std::optional<double> number_at(json const& object, char const* name)
    {
        if (!object.is_object())
            return std::nullopt;
        auto found = object.find(name);
        if (found == object.end() || !found->is_number())
            return std::nullopt;
        return found->get<double>();
    }

    // contains() is asked first because at() throws on a path that does not resolve. A reply
    // without one of the nested windows therefore yields nothing instead of an exception.
    std::optional<double> number_at_pointer(json const& value, char const* pointer)
    {
        json::json_pointer const where(pointer);
        if (!value.contains(where))
            return std::nullopt;
        auto const& found = value.at(where);
        if (!found.is_number())
            return std::nullopt;
        return found.get<double>();
    }

    std::optional<std::string> text_at(json const& object, char const* name)
    {
        if (!object.is_object())
            return std::nullopt;
        auto found = object.find(name);
        if (found == object.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    }

    double bounded_percent(double value) { return std::clamp(value, 0.0, 100.0); }

    // Works from what is left rather than what was used: limit 500 with 380 remaining gives 24. A
    // limit of zero gives 0 and avoids the division, and more remaining than the limit is held at
    // 0 instead of going negative.
    double pool_used_percent(double limit, double remaining)
    {
        return limit > 0 ? bounded_percent((limit - remaining) / limit * 100.0) : 0.0;
    }

    // Negative, fractional and non-numeric counts are taken as 0. The sign is checked before the
    // cast, since a negative value cast to unsigned would become a huge count.
    std::uint64_t token_count(json const& event, char const* name)
    {
        auto found = event.find(name);
        if (found == event.end())
            return 0;
        if (found->is_number_unsigned())
            return found->get<std::uint64_t>();
        if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(found->get<std::int64_t>());
        return 0;
    }

    // The percentages keep their defaults, 0 used and 100 remaining, so a reader has to look at
    // `source` to tell a failure from an unused plan.
    PlanQuota error_quota(std::string message)
    {
        PlanQuota quota;
        quota.source = "error";
        quota.message = std::move(message);
        quota.fetched_at = now_utc();
        return quota;
    }

} // namespace

PlanUsage format_plan_usage(json const& body)
{
    PlanUsage usage;
    if (!body.is_object())
        return usage;
    if (auto const* plan = root_or_account(body, "plan"); plan && plan->is_object()) {
        // The first key that is present decides, even when its value is not text; the title then
        // stays empty and the later keys are not tried.
        for (char const* key : { "title", "name", "nameZh" })
            if (plan->contains(key)) {
                usage.title = text_at(*plan, key);
                break;
            }
        usage.plan_id = text_at(*plan, "id");
    }
    if (auto const* counters = root_or_account(body, "usage")) {
        if (counters->is_object()) {
            usage.period_start = text_at(*counters, "periodStart");
            usage.period_end = text_at(*counters, "periodEnd");
            usage.resets_at = usage.period_end;
        }
        // Missing counters count as 0, so both limits are set whenever the reply has a `usage`
        // member at all. A remaining figure sent by the service wins over limit minus used;
        // without one, limit 500 and used 120 give 380, and overuse stops at 0.
        auto const fast_used = number_at(*counters, "fastUsed").value_or(0);
        auto const fast_limit = number_at(*counters, "fastLimit").value_or(0);
        auto const premium_used = number_at(*counters, "premiumUsed").value_or(0);
        auto const premium_limit = number_at(*counters, "premiumLimit").value_or(0);
        usage.fast_limit = fast_limit;
        usage.fast_remaining = number_at(*counters, "fastRemaining").value_or(std::max(0.0, fast_limit - fast_used));
        usage.premium_limit = premium_limit;
        usage.premium_remaining
            = number_at(*counters, "premiumRemaining").value_or(std::max(0.0, premium_limit - premium_used));
        usage.top_up_remaining = number_at(*counters, "topUpRemaining");
        if (counters->is_object())
            if (auto boost = counters->find("boost"); boost != counters->end() && boost->is_object()) {
                // `requestCredits` is read only when `packs` is missing or not a number; a `packs`
                // of 0 is kept.
                usage.boost = number_at(*boost, "packs");
                if (!usage.boost)
                    usage.boost = number_at(*boost, "requestCredits");
            }
        // A daily window replaces the period's figures for its pool, but only when it has both
        // limit and remaining, so that the two numbers of a pair never come from different
        // windows. This has to happen before the totals and lines below, which read the replaced
        // values.
        json::json_pointer const day_pointer("/windows/day");
        if (counters->is_object() && counters->contains(day_pointer)) {
            auto const& day = counters->at(day_pointer);
            auto const day_fast_limit = number_at_pointer(day, "/fast/limit");
            auto const day_fast_left = number_at_pointer(day, "/fast/remaining");
            if (day_fast_limit && day_fast_left) {
                usage.fast_limit = day_fast_limit;
                usage.fast_remaining = day_fast_left;
            }
            auto const day_premium_limit = number_at_pointer(day, "/premium/limit");
            auto const day_premium_left = number_at_pointer(day, "/premium/remaining");
            if (day_premium_limit && day_premium_left) {
                usage.premium_limit = day_premium_limit;
                usage.premium_remaining = day_premium_left;
            }
        }
        // Both pools are weighed together by size: fast 40 left of 100 and premium 50 left of 50
        // make 90 of 150, so 40 percent used and 60 remaining. With a total of zero the
        // percentages stay empty, which later marks the quota as partial.
        auto const total = usage.fast_limit.value_or(0) + usage.premium_limit.value_or(0);
        auto const left = usage.fast_remaining.value_or(0) + usage.premium_remaining.value_or(0);
        if (total > 0) {
            usage.used_percent = bounded_percent((total - left) / total * 100.0);
            usage.remaining_percent = bounded_percent(left / total * 100.0);
        }
        if (usage.fast_limit)
            usage.lines.push_back({ "Fast", 1, pool_used_percent(*usage.fast_limit, usage.fast_remaining.value_or(0)) });
        if (usage.premium_limit)
            usage.lines.push_back(
                { "Premium", 2, pool_used_percent(*usage.premium_limit, usage.premium_remaining.value_or(0)) });
        // A top-up has no limit to measure against, so its amount goes into the label and its
        // percentage is a fixed 0.
        if (usage.top_up_remaining) {
            auto const rounded = std::nearbyint(*usage.top_up_remaining); // halves to even
            char amount[64];
            std::snprintf(amount, sizeof amount, "%.0f", rounded);
            usage.lines.push_back({ std::string("Top-up · ") + amount, 3, 0.0 });
        }
    }
    // Applies to a reply with a plan title but no `usage` member, since any `usage` member sets
    // both limits and so adds lines above.
    if (usage.title && usage.lines.empty())
        usage.lines.push_back({ *usage.title, 2, usage.used_percent.value_or(0) });
    if (auto const* events = root_or_account(body, "recentEvents"); events && events->is_array()) {
        std::size_t looked = 0;
        for (auto const& event : *events) {
            // Counts entries looked at, not entries kept: events skipped for lacking an id use up
            // the limit too.
            if (looked++ == recent_event_limit)
                break;
            auto id = text_at(event, "id");
            if (!id || id->empty())
                continue;
            PlanUsageEvent entry;
            entry.id = std::move(*id);
            entry.product_model = text_at(event, "productModel");
            auto const tier = text_at(event, "tier").value_or("fast");
            // An event with neither model nor tier is labelled "chat · fast", while product_model
            // itself stays empty.
            entry.label = entry.product_model.value_or("chat") + " · " + tier;
            entry.created_at = text_at(event, "createdAt");
            entry.tokens = token_count(event, "promptTokens") + token_count(event, "completionTokens");
            usage.recent_events.push_back(std::move(entry));
        }
    }
    return usage;
}

PlanQuota plan_quota_from_usage(PlanUsage const& usage)
{
    PlanQuota quota;
    auto const used = static_cast<float>(usage.used_percent.value_or(0));
    if (usage.title)
        quota.products.push_back({ *usage.title, 2, used });
    if (usage.period_end)
        quota.resets_at = parse_timestamp(*usage.period_end);
    // The clamp would let NaN through, because every comparison with it is false, hence the
    // separate check for a non-finite value. The upper bound is 200, so a caller's figure of 150
    // is kept, and the remaining share below then stops at 0.
    quota.used_percent = (usage.used_percent && !std::isfinite(used)) ? 0.0f : std::clamp(used, 0.0f, 200.0f);
    quota.remaining_percent = std::max(0.0f, 100.0f - quota.used_percent);
    quota.source = usage.used_percent ? "membership-me" : "membership-me-partial";
    quota.fetched_at = now_utc();
    return quota;
}

// Fails only when the request does. A reply with an unexpected body still counts as a success and
// ends as a "membership-me-partial" quota.
static Result<PlanQuota> fetch_membership_quota(std::string_view token)
{
    auto me = membership_auth_me(token);
    if (!me)
        return fail(Errc::failed, "membership me: " + me.error().message);
    return plan_quota_from_usage(format_plan_usage(me->body));
}

// The second attempt repeats the same request with the same token. If it fails as well, both error
// texts are joined in the quota's message, the first attempt's leading.
PlanQuota fetch_plan_quota(std::string_view token)
{
    auto first = fetch_membership_quota(token);
    if (first)
        return std::move(*first);
    auto log = logging::logger("quota");
    log->warn("membership quota failed error={}", first.error().message);
    auto second = fetch_membership_quota(token);
    if (second)
        return std::move(*second);
    log->warn("cli-proxy quota failed error={}", second.error().message);
    return error_quota(first.error().message + "; fallback: " + second.error().message);
}

} // namespace pelmor
