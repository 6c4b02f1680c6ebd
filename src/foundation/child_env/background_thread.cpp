#include "foundation/child_env/background_thread.hpp"

#include "foundation/logging/logging.hpp"
#include "foundation/logging/panic_log.hpp"
#include "platform/env.hpp"
#include "platform/thread.hpp"

#include <atomic>
#include <charconv>
#include <limits>

namespace pelmor {

std::size_t parse_min_stack_size(std::optional<std::string_view> value)
{
    if (!value)
        return default_thread_stack_size;
    auto digits = *value;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return default_thread_stack_size;
    std::uint64_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (error != std::errc() || end != digits.data() + digits.size())
        return default_thread_stack_size;
    if (parsed > std::numeric_limits<std::size_t>::max())
        return default_thread_stack_size;
    return static_cast<std::size_t>(parsed);
}

std::size_t min_thread_stack_size()
{
    // Two first callers may both read the variable; they store the same value.
    static constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();
    static std::atomic<std::size_t> cached { unset };
    auto value = cached.load();
    if (value == unset) {
        auto text = platform::env_text("RUST_MIN_STACK");
        value = parse_min_stack_size(text ? std::optional<std::string_view>(*text) : std::nullopt);
        if (value == unset)
            value = default_thread_stack_size;
        cached.store(value);
    }
    return value;
}

void start_named_background_thread(std::string name, std::function<void()> job)
{
    start_named_background_thread(std::move(name), min_thread_stack_size(), std::move(job));
}

void start_named_background_thread(std::string name, std::size_t stack_size, std::function<void()> job)
{
    auto guarded = [name, job = std::move(job)] {
        try {
            job();
        } catch (...) {
            auto payload = logging::current_exception_text();
            logging::record_panic(payload);
            if (payload == logging::non_text_panic_payload)
                payload = "unknown panic";
            logging::logger("pelmor_gui_lib::process_util")
                ->error("background task panicked (caught) thread={} panic={}", name, payload);
        }
    };
    auto started = platform::start_detached_thread(std::move(name), stack_size, std::move(guarded));
    if (!started)
        logging::logger("pelmor_gui_lib::process_util")
            ->error("failed to spawn named background task error={}", started.error().message);
}

} // namespace pelmor
