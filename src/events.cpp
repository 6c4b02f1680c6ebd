#include "events.hpp"

#include <mutex>
#include <vector>

namespace pelmor {

namespace {

    struct Registry {
        std::mutex mutex;
        std::vector<std::weak_ptr<EventListener>> listeners;
    };

    // Never destroyed: a task finishing on a worker thread may still emit while the program exits.
    Registry& registry()
    {
        static auto* instance = new Registry;
        return *instance;
    }

} // namespace

void emit(std::string_view name, nlohmann::json const& payload)
{
    // Listeners are called outside the lock so that one may emit or subscribe in turn.
    std::vector<std::shared_ptr<EventListener>> live;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.listeners, [](auto const& weak) { return weak.expired(); });
        for (auto const& weak : r.listeners)
            if (auto listener = weak.lock())
                live.push_back(std::move(listener));
    }
    for (auto const& listener : live)
        (*listener)(name, payload);
}

EventSubscription subscribe_events(EventListener listener)
{
    auto owned = std::make_shared<EventListener>(std::move(listener));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.listeners.push_back(owned);
    return EventSubscription(std::move(owned));
}

} // namespace pelmor
