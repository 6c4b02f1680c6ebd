/*
 * Holds the non-template part of the waiter list: keeping work alive while parked, cancelling, and
 * completing. Removing an entry under the lock decides who completes it, and completion is then
 * posted after the lock is released.
 */
#include "agent/acp/wait_list.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace asio = boost::asio;

namespace pelmor::acp {

WaitList::WaitList()
    : m_core(std::make_shared<Core>())
{
}

asio::any_io_executor WaitList::tracked(asio::any_io_executor executor)
{
    // A parked waiter counts as outstanding work, as a pending socket or timer would.
    return asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked);
}

void WaitList::install_cancellation(std::shared_ptr<Core> const& core, std::uint64_t id, asio::cancellation_slot slot)
{
    // The weak pointer keeps a cancellation slot from prolonging the list's life; once the list
    // state is gone, cancelling does nothing.
    slot.assign([weak = std::weak_ptr<Core>(core), id](asio::cancellation_type) {
        auto core = weak.lock();
        if (!core)
            return;
        std::optional<Entry> taken;
        {
            std::lock_guard lock(core->mutex);
            auto found = core->parked.find(id);
            if (found == core->parked.end())
                return; // already woken
            taken = std::move(found->second);
            core->parked.erase(found);
        }
        finish(std::move(*taken), asio::error::operation_aborted);
    });
}

void WaitList::finish(Entry entry, boost::system::error_code error)
{
    // Copied, so the entry's own executor still counts as outstanding work until the post has been
    // made.
    auto executor = entry.executor;
    asio::post(
        std::move(executor), [handler = std::move(entry.handler), error]() mutable { std::move(handler)(error); });
}

} // namespace pelmor::acp
