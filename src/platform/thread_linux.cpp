#include "platform/thread.hpp"

#include "platform/crash_output.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelmor::platform {

// The whole name, for panic records; the kernel keeps only 15 bytes of it.
static thread_local char t_thread_name[128];

static bool is_main_thread()
{
    return ::syscall(SYS_gettid) == ::getpid();
}

// Cuts at most 15 bytes without splitting a UTF-8 sequence.
static std::string kernel_name(std::string_view name)
{
    constexpr size_t limit = 15;
    if (name.size() <= limit)
        return std::string(name);
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name)
{
    auto length = std::min(name.size(), sizeof t_thread_name - 1);
    std::memcpy(t_thread_name, name.data(), length);
    t_thread_name[length] = '\0';
    ::pthread_setname_np(::pthread_self(), kernel_name(name).c_str());
}

char const* current_thread_name_for_signal()
{
    if (t_thread_name[0])
        return t_thread_name;
    return is_main_thread() ? "main" : "<unnamed>";
}

std::string current_thread_name()
{
    return current_thread_name_for_signal();
}

namespace {
    struct ThreadStart {
        std::string name;
        std::function<void()> job;
    };
}

static void* thread_main(void* raw)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    set_current_thread_name(start->name);
    // So that an overflow of this thread's stack still leaves a panic record.
    install_alternate_signal_stack();
    start->job();
    return nullptr;
}

Result<void> start_detached_thread(std::string name, std::size_t stack_size, std::function<void()> job)
{
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack_size > 0) {
        // The thread's own start (its name, its alternate signal stack) needs room too: the
        // platform's 16 KiB minimum overflowed under the sanitizers before the job ran.
        constexpr std::size_t own_needs = 64 * 1024;
        auto size = std::max({ stack_size, std::size_t(PTHREAD_STACK_MIN), own_needs });
        if (int rc = ::pthread_attr_setstacksize(&attributes, size); rc != 0) {
            ::pthread_attr_destroy(&attributes);
            return fail(Errc::io, os_error_text(rc));
        }
    }
    auto start = std::make_unique<ThreadStart>(ThreadStart { std::move(name), std::move(job) });
    pthread_t thread;
    int rc = ::pthread_create(&thread, &attributes, thread_main, start.get());
    ::pthread_attr_destroy(&attributes);
    if (rc != 0)
        return fail(Errc::io, os_error_text(rc)); // `start` and its job die here, unrun
    start.release();
    return {};
}

} // namespace pelmor::platform
