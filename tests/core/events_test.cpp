/*
 * Tests how emit reaches the listeners registered with subscribe_events, and when that stops. The
 * subscription is an object whose destruction ends delivery, so the tests steer it by scope or by
 * resetting a pointer. Results are read straight after emit returns, which means delivery has to
 * be finished by then.
 */
#include "core/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace pelmor {
namespace {

    TEST(Events, ReachSubscribersUntilTheirSubscriptionEnds)
    {
        std::vector<std::string> seen;
        {
            auto subscription = subscribe_events([&](std::string_view name, nlohmann::json const& payload) {
                seen.push_back(std::string(name) + " " + payload.dump());
            });
            emit("session://state", { { "sessionId", "s1" } });
        }
        emit("session://state", { { "sessionId", "s2" } });
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], R"(session://state {"sessionId":"s1"})");
    }

    TEST(Events, ListenerMayEmitWhileHandling)
    {
        int inner = 0;
        auto outer = subscribe_events([&](std::string_view name, nlohmann::json const&) {
            // The listener receives its own nested event, and the name test keeps it from emitting
            // forever. A plain mutex held during the call would deadlock here.
            if (name == "a://first")
                emit("a://second", nullptr);
            else
                ++inner;
        });
        emit("a://first", nullptr);
        EXPECT_EQ(inner, 1);
    }

    // A listener may capture what it outlives: ending its subscription waits until a call
    // already running on another thread is over, and no call starts afterwards.
    TEST(Events, EndingASubscriptionWaitsForItsRunningCall)
    {
        std::promise<void> entered;
        std::atomic<bool> release { false };
        std::atomic<int> calls { 0 };
        auto subscription = std::make_unique<EventSubscription>(
            subscribe_events([&](std::string_view, nlohmann::json const&) {
                // Only the first call sees zero and blocks. A later one would return at once and
                // show up in the final count.
                if (calls++ == 0) {
                    entered.set_value();
                    while (!release)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }));
        std::thread emitter([] { emit("a://slow", nullptr); });
        entered.get_future().wait();
        // Runs on another thread because the reset is expected to block until release is set
        // below.
        auto ended = std::async(std::launch::async, [&] { subscription.reset(); });
        // A timeout is the wanted result: the reset is still waiting for the running call.
        EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        release = true;
        ended.get();
        emitter.join();
        emit("a://after", nullptr);
        EXPECT_EQ(calls, 1);
    }

} // namespace
} // namespace pelmor
