#include "core/events.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace pelmor {

namespace {

    // One registered listener. A call in progress is counted, so that retiring the listener
    // can wait for it.
    struct Listener {
        explicit Listener(EventListener f)
            : call(std::move(f))
        {
        }
        EventListener const call;
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0; // guarded by mutex
        bool retired = false; // guarded by mutex
    };

    struct Registry {
        std::mutex mutex;
        std::vector<std::shared_ptr<Listener>> listeners;
    };

    // Never destroyed: a task finishing on a worker thread may still emit while the program exits.
    Registry& registry()
    {
        static auto* instance = new Registry;
        return *instance;
    }

    // What a subscription holds: ending it takes the listener out and waits for its running calls.
    struct Retirement {
        std::shared_ptr<Listener> listener;
        ~Retirement()
        {
            {
                auto& r = registry();
                std::lock_guard lock(r.mutex);
                std::erase(r.listeners, listener);
            }
            std::unique_lock lock(listener->mutex);
            listener->retired = true;
            listener->idle.wait(lock, [&] { return listener->running == 0; });
        }
    };

} // namespace

void emit(std::string_view name, nlohmann::json const& payload)
{
    // Listeners are called outside the registry's lock so that one may emit or subscribe in turn.
    std::vector<std::shared_ptr<Listener>> live;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        live = r.listeners;
    }
    for (auto const& listener : live) {
        {
            std::lock_guard lock(listener->mutex);
            if (listener->retired)
                continue;
            ++listener->running;
        }
        struct Done {
            Listener& listener;
            ~Done()
            {
                std::lock_guard lock(listener.mutex);
                if (--listener.running == 0)
                    listener.idle.notify_all();
            }
        } done { *listener };
        listener->call(name, payload);
    }
}

EventSubscription subscribe_events(EventListener listener)
{
    auto owned = std::make_shared<Listener>(std::move(listener));
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.listeners.push_back(owned);
    }
    return EventSubscription(std::make_shared<Retirement>(std::move(owned)));
}

} // namespace pelmor
