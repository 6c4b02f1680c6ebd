#pragma once

#include "core/event_table.hpp"
#include "core/events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::test {

// Records every event the application emits while it lives, as the page's listeners would
// see them, and waits for one that matches. With `check_payloads`, every payload must also fit
// the event table, or the test fails.
class EventRecorder {
public:
    using Event = std::pair<std::string, nlohmann::json>;

    explicit EventRecorder(bool check_payloads = false)
        : m_subscription(subscribe_events([this, check_payloads](std::string_view name, nlohmann::json const& payload) {
            std::lock_guard lock(m_mutex);
            if (check_payloads)
                if (auto complaint = check_event_payload(name, payload))
                    m_misfits.push_back(*complaint);
            m_events.emplace_back(std::string(name), payload);
            m_changed.notify_all();
        }))
    {
    }
    ~EventRecorder()
    {
        std::lock_guard lock(m_mutex);
        EXPECT_TRUE(m_misfits.empty()) << m_misfits.front();
    }
    EventRecorder(EventRecorder const&) = delete;
    EventRecorder& operator=(EventRecorder const&) = delete;

    // How many events have been recorded so far: a mark for `wait_for`.
    std::size_t mark()
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

    // Waits (at most `timeout`) until an event named `name` whose payload passes `match` has
    // been recorded at or after the mark `from`; its payload, or null when none came.
    nlohmann::json wait_for(std::string_view name, std::function<bool(nlohmann::json const&)> match = {},
        std::size_t from = 0, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        nlohmann::json found;
        m_changed.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < m_events.size(); ++i)
                if (m_events[i].first == name && (!match || match(m_events[i].second))) {
                    found = m_events[i].second;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Waits (at most `timeout`) until some recorded event passes `match(name, payload)`.
    bool wait_until(std::function<bool(std::string const&, nlohmann::json const&)> const& match,
        std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout,
            [&] { return std::ranges::any_of(m_events, [&](Event const& e) { return match(e.first, e.second); }); });
    }

    std::vector<nlohmann::json> named(std::string_view name)
    {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::json> out;
        for (auto const& [n, payload] : m_events)
            if (n == name)
                out.push_back(payload);
        return out;
    }

    std::vector<Event> all()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::vector<std::string> names()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (auto const& [name, payload] : m_events)
            out.push_back(name);
        return out;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<std::string> m_misfits;
    // Last, so it ends first: no call can reach the members once they are going.
    EventSubscription m_subscription;
};

} // namespace pelmor::test
