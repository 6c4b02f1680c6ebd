/*
 * Checks how JSON replies and files become account records: plan usage and quota, the cached
 * billing snapshot, session usage signals, device sign-in outcomes and the stored membership
 * session. The reply cases parse a literal, pass it to one function and compare fields; a quota
 * takes two steps, format_plan_usage and then plan_quota_from_usage. The cases that touch the disk
 * work in a temporary folder, and those for the billing cache and the session file set
 * PELMOR_GUI_HOME to it before they ask for a path. Many inputs are slightly wrong on purpose, to
 * pin down when a field falls back, is dropped or fails the whole read.
 */
#include "account/billing_snapshot.hpp"
#include "account/membership_session.hpp"
#include "account/plan_usage.hpp"
#include "account/sign_in.hpp"
#include "account/usage_signals.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using json = nlohmann::json;

    TEST(PlanUsage, PoolsWindowsLinesAndEvents)
    {
        // Without a usage object there is no percentage to give, but the plan itself still yields
        // one line, labelled with its title.
        auto only_plan = format_plan_usage(json::parse(R"({"plan":{"title":"Pro","id":"p1"}})"));
        EXPECT_EQ(only_plan.title, "Pro");
        EXPECT_EQ(only_plan.plan_id, "p1");
        EXPECT_FALSE(only_plan.used_percent);
        ASSERT_EQ(only_plan.lines.size(), 1u);
        EXPECT_EQ(only_plan.lines[0].label, "Pro");
        EXPECT_EQ(only_plan.lines[0].product_id, 2u);

        // Each pool gives only one of used and remaining, and the other follows from the limit:
        // fast has 100 - 30 = 70 left, premium has 50 - 50 = 0 used. The overall figure weighs the
        // pools by size: 30 used of 150 is 20 percent, not the mean of 30 and 0.
        auto pools = format_plan_usage(
            json::parse(R"({"usage":{"fastLimit":100,"fastUsed":30,"premiumLimit":50,"premiumRemaining":50}})"));
        EXPECT_EQ(pools.fast_remaining, 70);
        EXPECT_DOUBLE_EQ(*pools.used_percent, 20);
        EXPECT_DOUBLE_EQ(*pools.remaining_percent, 80);
        ASSERT_EQ(pools.lines.size(), 2u);
        EXPECT_DOUBLE_EQ(pools.lines[0].used_percent, 30);
        EXPECT_DOUBLE_EQ(pools.lines[1].used_percent, 0);

        // A day window replaces a pool's period figures only when it is complete. Fast becomes 5
        // used of 10; the premium window has no remaining count, so premium stays at 0 of 50.
        // Together that is 5 of 60.
        auto daily = format_plan_usage(json::parse(R"({"usage":{"fastLimit":100,"fastUsed":30,"premiumLimit":50,
            "premiumRemaining":50,"windows":{"day":{"fast":{"limit":10,"remaining":5},"premium":{"limit":9}}}}})"));
        EXPECT_DOUBLE_EQ(*daily.used_percent, 5.0 / 60.0 * 100.0);
        EXPECT_DOUBLE_EQ(daily.lines[0].used_percent, 50);
        EXPECT_EQ(daily.premium_limit, 50);

        // An empty usage object still produces both pool lines, but with limits of 0 there is
        // nothing to divide by, so the percentage stays unset.
        auto empty = format_plan_usage(json::parse(R"({"usage":{}})"));
        EXPECT_EQ(empty.fast_limit, 0);
        EXPECT_FALSE(empty.used_percent);
        EXPECT_EQ(empty.lines.size(), 2u);

        // Balances are rounded half to even in the label: 12.5 goes down to 12 and 13.5 up to 14.
        // Rounding halves upwards would give 13 for the first.
        for (auto [balance, label] : { std::pair { 12.5, "Top-up · 12" }, std::pair { 13.5, "Top-up · 14" } }) {
            auto top_up = format_plan_usage(json { { "usage", { { "topUpRemaining", balance } } } });
            EXPECT_EQ(top_up.lines.back().label, label);
        }
        // The expected 3 comes from requestCredits; the pack count written as a string is not
        // used.
        EXPECT_EQ(format_plan_usage(json::parse(R"({"usage":{"boost":{"packs":"2","requestCredits":3}}})")).boost, 3);
        // A key that is present but null hides its alternative: the null title is not replaced by
        // the name.
        EXPECT_FALSE(format_plan_usage(json::parse(R"({"plan":{"title":null,"name":"Pro"}})")).title);
        // The same holds for the usage object: a null at the root stops the search, so the limit
        // of 5 under account is not picked up.
        auto root_null = format_plan_usage(json::parse(R"({"usage":null,"account":{"usage":{"fastLimit":5}}})"));
        EXPECT_EQ(root_null.fast_limit, 0);

        // The list holds 50 events, the first with an empty id. The expected 39 shows that the cut
        // to 40 comes before the event without an id is dropped; the other order would leave 40.
        json events = json::array();
        events.push_back({ { "id", "" } });
        for (int i = 0; i < 49; ++i)
            events.push_back({ { "id", "e" + std::to_string(i) }, { "promptTokens", 3 }, { "completionTokens", 12.0 } });
        // Index 1 is the first event with a usable id, so it comes out as recent_events[0]. The
        // next one names neither model nor tier and shows the default label.
        events[1]["productModel"] = "m1";
        events[1]["tier"] = "premium";
        auto listed = format_plan_usage(json { { "recentEvents", events } });
        ASSERT_EQ(listed.recent_events.size(), 39u);
        EXPECT_EQ(listed.recent_events[0].label, "m1 · premium");
        EXPECT_EQ(listed.recent_events[1].label, "chat · fast");
        EXPECT_EQ(listed.recent_events[1].tokens, 3u) << "a count written with a fraction counts 0";
        // A reply that is valid JSON but no object gives an empty result and does not throw.
        EXPECT_TRUE(format_plan_usage(json("text")).lines.empty());
    }

    TEST(PlanUsage, QuotaOfAReply)
    {
        // 30 of 80 is 37.5 percent used. Midnight at +08:00 is 16:00 UTC on the day before, hence
        // the reset time on 30 June.
        auto quota = plan_quota_from_usage(format_plan_usage(json::parse(
            R"({"plan":{"title":"Pro"},"usage":{"fastLimit":80,"fastUsed":30,"periodEnd":"2025-07-01T00:00:00+08:00"}})")));
        EXPECT_EQ(quota.source, "membership-me");
        EXPECT_FLOAT_EQ(quota.used_percent, 37.5f);
        EXPECT_FLOAT_EQ(quota.remaining_percent, 62.5f);
        ASSERT_EQ(quota.products.size(), 1u);
        EXPECT_EQ(quota.products[0].label, "Pro");
        ASSERT_TRUE(quota.resets_at);
        EXPECT_EQ(format_timestamp(*quota.resets_at), "2025-06-30T16:00:00Z");

        // With no figures the quota is marked partial by its source and counts as fully remaining.
        // The period end is a bare date without time and offset, which is not accepted as a reset
        // time.
        auto partial = plan_quota_from_usage(format_plan_usage(json::parse(R"({"usage":{"periodEnd":"2025-07-01"}})")));
        EXPECT_EQ(partial.source, "membership-me-partial");
        EXPECT_FLOAT_EQ(partial.remaining_percent, 100.0f);
        EXPECT_FALSE(partial.resets_at);
        EXPECT_TRUE(partial.products.empty());
    }

    TEST(BillingCache, TheStrictReaderAndItsForms)
    {
        test::TempDir root;
        // Declared after root, so it is destroyed first, while the folder it names still exists.
        test::ScopedEnv home { "PELMOR_GUI_HOME", root.path().string() };
        std::string const minimal
            = R"({"available":true,"source":"membership-me","remainingPercent":50,"products":[],"manageUrl":"m","subscribeUrl":"s","extra":1})";
        // Unknown keys are accepted but not kept: "extra" is gone once the snapshot is written
        // again. The whole number 50 comes back as 50.0, and the absent fetchedAt is written as
        // null, not left out.
        auto loaded = billing_snapshot_from_text(minimal);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->remaining_percent, 50);
        auto compact = billing_snapshot_to_json(*loaded).dump();
        EXPECT_NE(compact.find(R"("remainingPercent":50.0)"), std::string::npos) << compact;
        EXPECT_EQ(compact.find("extra"), std::string::npos);
        EXPECT_NE(compact.find(R"("products":[])"), std::string::npos);
        EXPECT_NE(compact.find(R"("fetchedAt":null)"), std::string::npos);

        // In order: products missing, a product without an id, a negative id, a fractional id, a
        // repeated key, text after the object, and a string where a boolean belongs. Each one
        // fails the whole read; no partly filled snapshot is returned.
        for (std::string const& broken : {
                 std::string(R"({"available":true,"source":"x","manageUrl":"m","subscribeUrl":"s"})"),
                 std::string(R"({"available":true,"source":"x","products":[{"label":"a","usedPercent":1}],"manageUrl":"m","subscribeUrl":"s"})"),
                 std::string(R"({"available":true,"source":"x","products":[{"productId":-1,"label":"a","usedPercent":1}],"manageUrl":"m","subscribeUrl":"s"})"),
                 std::string(R"({"available":true,"source":"x","products":[{"productId":2.5,"label":"a","usedPercent":1}],"manageUrl":"m","subscribeUrl":"s"})"),
                 std::string(R"({"available":true,"available":false,"source":"x","products":[],"manageUrl":"m","subscribeUrl":"s"})"),
                 minimal + " x",
                 std::string(R"({"available":"yes","source":"x","products":[],"manageUrl":"m","subscribeUrl":"s"})"),
             })
            EXPECT_FALSE(billing_snapshot_from_text(broken)) << broken;
        EXPECT_TRUE(billing_snapshot_from_text(minimal + " \n\t"));

        // The round trip is compared through the JSON form. The file is indented, which the space
        // after the colon shows, while the plain dump above has none.
        save_billing_cache(*loaded);
        auto again = load_billing_cache();
        ASSERT_TRUE(again);
        EXPECT_EQ(billing_snapshot_to_json(*again), billing_snapshot_to_json(*loaded));
        EXPECT_NE(test::read_file(billing_cache_path()).find("\"products\": []"), std::string::npos);
        // A file cut off in the middle of a value reads as no cache.
        test::write_file(billing_cache_path(), "{\"available\": tr");
        EXPECT_FALSE(load_billing_cache());
    }

    TEST(UsageSignals, WalkDecodeAndCounts)
    {
        test::TempDir root;
        auto const sessions = root / "sessions";
        // The file's modification time has to be set after the write, since writing would reset
        // it. It decides the session's start and the day it counts for.
        auto write_signals = [&](fs::path const& folder, std::string const& content, std::int64_t when) {
            test::write_file(folder / "signals.json", content);
            fs::last_write_time(folder / "signals.json",
                std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(when))));
        };
        // 86399 is the last second of day 0 and 86400 the first of day 1, so one second separates
        // the days of s-one and s-two.
        write_signals(sessions / "C%3A%5Cwork%5Cmy+app" / "s-one", R"({"turnCount":3,"toolCallCount":2,
            "errorCount":1,"contextTokensUsed":500,"sessionDurationSeconds":60,"primaryModelId":"m"})", 86'399);
        write_signals(sessions / "my+app" / "s-two", R"({"turnCount":3.0,"primaryModelId":5})", 86'400);
        write_signals(sessions / "50%zz+x" / "s-three", "[]", 86'400);
        write_signals(sessions / "bad" / "s-bad", "{not json", 86'400);
        // Here signals.json is a folder, which the walk must not take for a signals file.
        test::write_file(sessions / "folder" / "signals.json" / "x", "");
        // The loop makes six levels, so s-seven is the seventh folder below the root and is still
        // read. s-eight lies one level deeper, past the walk's limit.
        fs::path deep = sessions;
        for (int i = 0; i < 6; ++i)
            deep /= "d" + std::to_string(i);
        write_signals(deep / "s-seven", "{}", 0);
        write_signals(deep / "d6" / "s-eight", "{}", 0);

        std::vector<CallLogEntry> log;
        UsageDays days;
        std::set<std::string> seen;
        // log, days and seen are carried over to the second call; seen is what lets it recognise
        // s-one under another root.
        scan_usage_signals(sessions, 0, log, days, seen);
        // A second root with a session of a name already seen adds nothing.
        write_signals(root / "second" / "other" / "s-one", R"({"turnCount":9})", 86'400);
        scan_usage_signals(root / "second", 0, log, days, seen);
        // Filling a map by id would hide a repeated entry, because the later one overwrites the
        // earlier. The sum checked for s-one reveals it: 3 + 2 + 1 is 6, whereas the second root's
        // file has 9 turns.
        std::map<std::string, CallLogEntry> by_id;
        for (auto const& entry : log)
            by_id[entry.id] = entry;
        EXPECT_EQ(by_id.size(), 4u) << "s-one once, s-two, s-three, s-seven";
        EXPECT_FALSE(by_id.contains("s-eight"));
        EXPECT_FALSE(by_id.contains("s-bad"));
        // The reference stays valid although later lookups use operator[], since inserting into a
        // std::map does not move its elements.
        auto const& one = by_id["s-one"];
        EXPECT_EQ(one.turns + one.tool_calls + one.errors, 6u);
        // A turn count written as 3.0 counts 0 and a numeric model id is ignored, yet the session
        // itself is kept.
        EXPECT_EQ(by_id["s-two"].turns, 0u);
        EXPECT_FALSE(by_id["s-two"].model);
        // A plus sign is turned into a space only in names that really are encoded. "my+app" has
        // no percent escape and "50%zz+x" has a broken one, so both stay as they are, while
        // s-one's folder decodes to a Windows path.
        EXPECT_EQ(by_id["s-two"].project_path, "my+app");
        EXPECT_EQ(by_id["s-three"].project_path, "50%zz+x");
        EXPECT_EQ(by_id["s-seven"].started_at, "1970-01-01T00:00:00+00:00");
        EXPECT_EQ(one.project_path, std::string("C:\\work\\my app"));
        EXPECT_EQ(one.title, "my app");
        // The start is the file's time itself; the session duration of 60 seconds is not
        // subtracted.
        EXPECT_EQ(one.started_at, "1970-01-01T23:59:59+00:00");
        // Day 0 holds s-one and s-seven, day 1 holds s-two and s-three. The unreadable s-bad and
        // the repeated s-one add to neither.
        EXPECT_EQ(days[0].sessions, 2u);
        EXPECT_EQ(days[0].tokens, 500u);
        EXPECT_EQ(days[1].sessions, 2u);
    }

    TEST(DeviceSignIn, PollRepliesAndTheWaitingBudget)
    {
        struct Row {
            int status;
            char const* reply;
            std::size_t kind; // index in DevicePollOutcome
        };
        // The HTTP status and the body are judged together. The status word "expired" ends the
        // sign-in with 410 but counts as pending with 200, whereas the error "expired_token" ends
        // it even with 200. A null token is a failure, not a success.
        for (auto const& row : std::vector<Row> {
                 { 200, R"({})", 0 },
                 { 428, R"({"status":"pending"})", 0 },
                 { 200, R"({"status":"expired"})", 0 },
                 { 200, R"({"ok":false,"error":"expired_token"})", 2 },
                 { 410, R"({"status":"expired"})", 2 },
                 { 410, R"({"status":"denied"})", 3 },
                 { 400, R"({"error":"access_denied"})", 3 },
                 { 400, R"({"error":"slow down"})", 4 },
                 { 200, R"({"status":"weird","sessionToken":null})", 4 },
                 { 200, R"({"sessionToken":"tok","user":{"id":"u"}})", 5 },
                 { 500, R"("text")", 4 },
             }) {
            auto outcome = classify_device_poll(row.status, json::parse(row.reply));
            EXPECT_EQ(outcome.index(), row.kind) << row.status << " " << row.reply;
        }
        EXPECT_EQ(std::get<PollFailed>(classify_device_poll(200, json::parse(R"({"status":"x","sessionToken":null})"))).error,
            "missing sessionToken");
        EXPECT_EQ(std::get<PollPending>(classify_device_poll(200, json::parse(R"({"status":"pending","interval":10})"))).interval_secs, 10u);

        struct Budget {
            std::optional<std::string> variable;
            std::uint64_t expires_in;
            long long seconds;
        };
        // Without a usable variable the server's lifetime is held between 60 and 120 seconds: 900
        // gives 120 and 30 gives 60. A positive number replaces that range, even below 60, but is
        // capped by the lifetime and by one day. Zero, negative, padded, non-numeric and
        // overflowing values act as if unset.
        for (auto const& row : std::vector<Budget> {
                 { std::nullopt, 900, 120 }, { std::nullopt, 30, 60 }, { "600", 900, 600 }, { "3600", 900, 900 },
                 { "0", 900, 120 }, { "-5", 900, 120 }, { "word", 900, 120 }, { " 5", 900, 120 }, { "+45", 900, 45 },
                 { "99999999999999999999999", 900, 120 }, { "100000", std::uint64_t(-1), 86'400 } }) {
            test::ScopedEnv variable { "PELMOR_GUI_LOGIN_TIMEOUT_SECS", row.variable };
            EXPECT_EQ(device_login_budget(row.expires_in).count(), row.seconds) << row.variable.value_or("unset");
        }
        // The method is trimmed and compared without regard to case; whatever is not "password"
        // becomes "device".
        for (auto [given, method] : { std::pair<char const*, char const*> { nullptr, "device" }, { " PassWord ", "password" },
                 { "oauth", "device" }, { "", "device" } })
            EXPECT_EQ(normalised_login_method(given ? std::optional<std::string>(given) : std::nullopt), method);
        // Spaces and quotes around a pasted code are stripped first, so this input is empty. The
        // emptiness check comes before the check for a waiting sign-in, which the next call
        // reaches.
        EXPECT_EQ(submit_login_code(" \"' '\" ").error().message, "verification code is empty");
        EXPECT_EQ(submit_login_code("AB-12").error().message,
            "no active login waiting for a code — start Sign in first, then paste");
    }

    TEST(MembershipSessionFile, ReplyFieldsAndTheFileRules)
    {
        auto from = [](char const* reply) { return membership_session_from_reply("t", json::parse(reply)); };
        auto full = from(R"({"user":{"id":"u1","email":"e@x","displayName":"D"},"plan":{"id":"p","name":"Plan"}})");
        EXPECT_EQ(full.user_id, "u1");
        EXPECT_EQ(full.name, "D");
        EXPECT_EQ(full.plan_id, "p");
        EXPECT_EQ(full.plan_title, "Plan");
        // A null name blocks the fallback to displayName.
        EXPECT_FALSE(from(R"({"user":{"name":null,"displayName":"D"}})").name);
        // The nested id is a number and is passed over, so the top-level userId is used.
        auto nested = from(R"({"account":{"user":{"id":5}},"userId":"top"})");
        EXPECT_EQ(nested.user_id, "top");
        EXPECT_EQ(from(R"({})").user_id, "unknown");
        // A plan id of the wrong type is not replaced by the user's planId; the field stays empty.
        EXPECT_FALSE(from(R"({"plan":{"id":3},"user":{"planId":"x"}})").plan_id);
        EXPECT_TRUE(full.logged_in_at.ends_with("+00:00"));

        test::TempDir root;
        test::ScopedEnv home { "PELMOR_GUI_HOME", root.path().string() };
        // The address names a socket that does not exist, so the test cannot reach the desktop's
        // session bus.
        test::ScopedEnv bus { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus" };
        auto write = [&](std::string const& text) { test::write_file(membership_session_path(), text); };
        // Null for an optional field and an unknown key are both fine.
        write(R"({"sessionToken":"t","userId":"u","apiBaseUrl":"a","client":"c","loggedInAt":"l","email":null,"more":1})");
        EXPECT_TRUE(load_membership_session());
        // These lack loggedInAt, give userId as a number, repeat sessionToken, or are not JSON at
        // all; each must read as no session.
        for (char const* broken : { R"({"sessionToken":"t","userId":"u","apiBaseUrl":"a","client":"c"})",
                 R"({"sessionToken":"t","userId":5,"apiBaseUrl":"a","client":"c","loggedInAt":"l"})",
                 R"({"sessionToken":"t","sessionToken":"u","userId":"u","apiBaseUrl":"a","client":"c","loggedInAt":"l"})",
                 "not json" }) {
            write(broken);
            EXPECT_FALSE(load_membership_session()) << broken;
        }
    }

} // namespace
} // namespace pelmor
