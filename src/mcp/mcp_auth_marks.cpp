/*
 * Keeps a process-wide table from host to the time it was marked, guarded by one mutex. Marks age
 * out by comparison with the steady clock when they are looked up, with no timer. A separate
 * atomic counter lets callers notice removed or backdated marks without taking the lock.
 */
#include "mcp/mcp_auth_marks.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace pelmor::mcp {

namespace {

    struct AuthMarks {
        std::mutex mutex;
        std::unordered_map<std::string, std::chrono::steady_clock::time_point> hosts;
    };

    AuthMarks& auth_marks()
    {
        static AuthMarks marks;
        return marks;
    }

    std::atomic<std::uint64_t> auth_marks_changes { 0 };

} // namespace

void mark_auth_required_host_at(std::string const& host, std::chrono::steady_clock::duration age)
{
    auto& marks = auth_marks();
    std::lock_guard lock(marks.mutex);
    marks.hosts[host] = std::chrono::steady_clock::now() - age;
    auth_marks_changes.fetch_add(1, std::memory_order_release);
}

std::uint64_t auth_marks_generation()
{
    return auth_marks_changes.load(std::memory_order_acquire);
}

bool mark_auth_required_host(std::string const& host)
{
    auto& marks = auth_marks();
    std::lock_guard lock(marks.mutex);
    auto const now = std::chrono::steady_clock::now();
    // try_emplace leaves an existing time alone, so its age can be judged before it is
    // overwritten: a mark 600 s old gives true, one 1800 s old gives false.
    auto [it, added] = marks.hosts.try_emplace(host, now);
    bool const renewed = !added && now - it->second < auth_mark_lifetime;
    it->second = now;
    return renewed;
}

bool auth_required_host_marked(std::string const& host)
{
    auto& marks = auth_marks();
    std::lock_guard lock(marks.mutex);
    auto const now = std::chrono::steady_clock::now();
    std::erase_if(marks.hosts, [&](auto const& entry) { return now - entry.second >= auth_mark_lifetime; });
    return marks.hosts.contains(host);
}

void unmark_auth_required_host(std::string const& host)
{
    auto& marks = auth_marks();
    std::lock_guard lock(marks.mutex);
    marks.hosts.erase(host);
    // Counts even when the host had no mark; a spare step only makes callers mark again.
    auth_marks_changes.fetch_add(1, std::memory_order_release);
}

void clear_auth_required_hosts()
{
    auto& marks = auth_marks();
    std::lock_guard lock(marks.mutex);
    marks.hosts.clear();
    auth_marks_changes.fetch_add(1, std::memory_order_release);
}

} // namespace pelmor::mcp
