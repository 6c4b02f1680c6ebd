#include "foundation/logging/panic_log.hpp"

#include "platform/thread.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor::logging {

namespace {

    constexpr int fatal_signals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };
    constexpr int max_frames = 64;

    // Set once at install; read by the handlers, which must not allocate.
    char g_folder[4096];
    std::atomic<bool> g_installed { false };
    std::terminate_handler g_previous_terminate = nullptr;
    struct sigaction g_previous_actions[std::size(fatal_signals)];

    // A thread whose record is written already (an uncaught exception ends in abort, which
    // must not write a second record).
    thread_local bool t_recorded = false;

    void local_stamp(char* out, size_t size, char const* pattern_with_ms)
    {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::tm parts {};
        ::localtime_r(&now.tv_sec, &parts);
        char date[64];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
        char zone[16];
        std::strftime(zone, sizeof zone, "%z", &parts);
        std::snprintf(out, size, pattern_with_ms, date, static_cast<int>(now.tv_nsec / 1'000'000), zone);
    }

    void local_date(char* out, size_t size)
    {
        std::time_t now = std::time(nullptr);
        std::tm parts {};
        ::localtime_r(&now, &parts);
        std::strftime(out, size, "%Y-%m-%d", &parts);
    }

    void write_all(int fd, char const* data, size_t size)
    {
        while (size > 0) {
            auto written = ::write(fd, data, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            data += written;
            size -= static_cast<size_t>(written);
        }
    }

    // Opens panic.log or app.log.<local date> for one append, re-creating the folder first.
    int open_log(char const* file_name)
    {
        ::mkdir(g_folder, 0700);
        char path[4352];
        std::snprintf(path, sizeof path, "%s/%s", g_folder, file_name);
        return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }

    // The record as one text: header line, then the frames, then a line feed.
    std::string build_record(std::string_view payload, std::string_view location)
    {
        char stamp[128];
        local_stamp(stamp, sizeof stamp, "%s.%03d %s");
        std::string record = stamp;
        record += " PANIC thread=";
        record += platform::current_thread_name();
        record += " at ";
        record += location.empty() ? std::string_view("<unknown>") : location;
        record += ": ";
        record += payload;
        record += '\n';
        void* frames[max_frames];
        int count = ::backtrace(frames, max_frames);
        if (char** symbols = ::backtrace_symbols(frames, count)) {
            for (int i = 0; i < count; ++i) {
                record += "  ";
                record += std::to_string(i);
                record += ": ";
                record += symbols[i];
                record += '\n';
            }
            std::free(symbols);
        }
        record += '\n';
        return record;
    }

    void append_everywhere(std::string const& record)
    {
        // One write per file keeps records of two threads from interleaving.
        for (int round = 0; round < 2; ++round) {
            char name[64] = "panic.log";
            if (round == 1) {
                char date[16];
                local_date(date, sizeof date);
                std::snprintf(name, sizeof name, "app.log.%s", date);
            }
            int fd = open_log(name);
            if (fd >= 0) {
                write_all(fd, record.data(), record.size());
                ::close(fd);
            }
        }
        write_all(STDERR_FILENO, record.data(), record.size());
    }

    [[noreturn]] void on_terminate()
    {
        if (g_installed.load() && !t_recorded && std::current_exception()) {
            t_recorded = true;
            append_everywhere(build_record(current_exception_text(), {}));
        }
        if (g_previous_terminate)
            g_previous_terminate();
        std::abort();
    }

    char const* signal_name(int signal)
    {
        switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
        }
    }

    // Runs on the faulting thread with the heap possibly broken: fixed buffers and write(2).
    void on_fatal_signal(int signal, siginfo_t*, void*)
    {
        if (!t_recorded) {
            t_recorded = true;
            char header[512];
            char stamp[128];
            local_stamp(stamp, sizeof stamp, "%s.%03d %s");
            int length = std::snprintf(header, sizeof header, "%s PANIC thread=%s at <unknown>: fatal signal %s (%d)\n",
                stamp, platform::current_thread_name_for_signal(), signal_name(signal), signal);
            length = std::min<int>(length, sizeof header - 1);
            void* frames[max_frames];
            int count = ::backtrace(frames, max_frames);
            char date[16];
            local_date(date, sizeof date);
            char app_log[64];
            std::snprintf(app_log, sizeof app_log, "app.log.%s", date);
            for (char const* name : { "panic.log", static_cast<char const*>(app_log) }) {
                int fd = open_log(name);
                if (fd < 0)
                    continue;
                write_all(fd, header, static_cast<size_t>(length));
                ::backtrace_symbols_fd(frames, count, fd);
                write_all(fd, "\n", 1);
                ::close(fd);
            }
            write_all(STDERR_FILENO, header, static_cast<size_t>(length));
            ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
        }
        // Hand the signal to whoever had it before (by default: end the process with it).
        for (size_t i = 0; i < std::size(fatal_signals); ++i) {
            if (fatal_signals[i] == signal)
                ::sigaction(signal, &g_previous_actions[i], nullptr);
        }
        ::raise(signal);
    }

} // namespace

std::string current_exception_text()
{
    try {
        if (auto current = std::current_exception())
            std::rethrow_exception(current);
    } catch (std::exception const& error) {
        return error.what();
    } catch (std::string const& text) {
        return text;
    } catch (char const* text) {
        return text ? text : std::string(non_text_panic_payload);
    } catch (...) {
    }
    return std::string(non_text_panic_payload);
}

void install_panic_hook(std::filesystem::path const& log_folder)
{
    static std::once_flag once;
    std::call_once(once, [&] {
        std::snprintf(g_folder, sizeof g_folder, "%s", log_folder.c_str());
        // The first backtrace loads the unwinder, which allocates: do it now, not in a handler.
        void* frames[4];
        (void)::backtrace(frames, 4);
        g_previous_terminate = std::set_terminate(on_terminate);
        for (size_t i = 0; i < std::size(fatal_signals); ++i) {
            struct sigaction action { };
            action.sa_sigaction = on_fatal_signal;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            ::sigaction(fatal_signals[i], &action, &g_previous_actions[i]);
        }
        g_installed.store(true);
    });
}

void record_panic(std::string_view payload, std::string_view location)
{
    if (!g_installed.load())
        return;
    append_everywhere(build_record(payload, location));
}

} // namespace pelmor::logging
