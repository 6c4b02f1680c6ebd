#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace pelmor {

// One event for the front end: a URI-like name ("session://state") and its JSON payload.
using EventListener = std::function<void(std::string_view name, nlohmann::json const& payload)>;

// Keeps a listener registered for as long as it lives.
class EventSubscription {
public:
    EventSubscription() = default;
    explicit EventSubscription(std::shared_ptr<void> token)
        : m_token(std::move(token))
    {
    }

private:
    std::shared_ptr<void> m_token;
};

// Hands the event to every registered listener (desktop windows, mirror clients, tests).
// Safe from any thread; listeners run on the emitting thread and must not block.
void emit(std::string_view name, nlohmann::json const& payload);

// Registers a listener until the returned subscription is destroyed. Destroying it waits for
// calls already running on other threads, so the listener may capture what it outlives; a
// listener must not end its own subscription from inside its call.
[[nodiscard]] EventSubscription subscribe_events(EventListener listener);

} // namespace pelmor
