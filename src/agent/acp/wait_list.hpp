#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace pelmor::acp {

// Parked asynchronous waiters, each completed exactly once: by a wake-up (success) or by its
// own cancellation (operation_aborted), whichever takes it out of the list first. Waking and
// cancelling may come from any thread; handlers always run through a post to their own
// executor, never inside the waking call.
//
// The request replies and the writer's lock are built on this instead of Asio's experimental
// channels: in Boost 1.81 a channel whose receive was cancelled (the loser of `reply ||
// timer`) keeps a stale waiter state, so a later send can be lost or touch the cancelled
// operation.
class WaitList {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    WaitList();

    // Parks a waiter unless `ready` (called under the list's lock) says it need not wait, in
    // which case it completes at once with success. The predicate may change state guarded
    // by the lock (e.g. take a free token).
    template<typename Ready, typename CompletionToken>
    auto async_wait(boost::asio::any_io_executor fallback, Ready ready, CompletionToken&& token)
    {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [core = m_core, fallback = std::move(fallback), ready = std::move(ready)](auto handler) mutable {
                auto executor = boost::asio::get_associated_executor(handler, fallback);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                park(core, boost::asio::any_io_executor(executor), Handler(std::move(handler)), slot, ready);
            },
            token);
    }

    // Runs `change` under the list's lock, then wakes every parked waiter.
    template<typename Change>
    void wake_all(Change change)
    {
        std::multimap<std::uint64_t, Entry> taken;
        {
            std::lock_guard lock(m_core->mutex);
            change();
            taken.swap(m_core->parked);
        }
        for (auto& [id, entry] : taken)
            finish(std::move(entry), {});
    }

    // Runs `change` under the list's lock; when it answers true, wakes every parked waiter.
    // True when a waiter was woken.
    template<typename Change>
    bool update(Change change)
    {
        std::multimap<std::uint64_t, Entry> taken;
        {
            std::lock_guard lock(m_core->mutex);
            if (!change() || m_core->parked.empty())
                return false;
            taken.swap(m_core->parked);
        }
        for (auto& [id, entry] : taken)
            finish(std::move(entry), {});
        return true;
    }

    // Runs `change` under the lock; when a waiter is parked, the oldest one is taken out and
    // woken and `handed` is not called; otherwise `handed` runs (still under the lock).
    template<typename Handed>
    void wake_one_or(Handed handed)
    {
        std::optional<Entry> taken;
        {
            std::lock_guard lock(m_core->mutex);
            if (m_core->parked.empty()) {
                handed();
                return;
            }
            auto oldest = m_core->parked.begin();
            taken = std::move(oldest->second);
            m_core->parked.erase(oldest);
        }
        finish(std::move(*taken), {});
    }

    std::mutex& mutex() { return m_core->mutex; }

private:
    struct Entry {
        boost::asio::any_io_executor executor; // tracks work while parked
        Handler handler;
    };
    struct Core {
        std::mutex mutex;
        std::uint64_t next_id = 0;
        std::multimap<std::uint64_t, Entry> parked; // by arrival
    };

    template<typename Ready>
    static void park(std::shared_ptr<Core> const& core, boost::asio::any_io_executor executor, Handler handler,
        boost::asio::cancellation_slot slot, Ready& ready)
    {
        std::unique_lock lock(core->mutex);
        if (ready()) {
            lock.unlock();
            finish(Entry { std::move(executor), std::move(handler) }, {});
            return;
        }
        auto id = core->next_id++;
        // The cancellation handler goes in before the waiter is visible to wakers: a handler
        // that finds its waiter already gone does nothing.
        if (slot.is_connected())
            install_cancellation(core, id, slot);
        core->parked.emplace(id, Entry { tracked(std::move(executor)), std::move(handler) });
    }

    static boost::asio::any_io_executor tracked(boost::asio::any_io_executor executor);
    static void install_cancellation(
        std::shared_ptr<Core> const& core, std::uint64_t id, boost::asio::cancellation_slot slot);
    static void finish(Entry entry, boost::system::error_code error);

    std::shared_ptr<Core> m_core;
};

} // namespace pelmor::acp
