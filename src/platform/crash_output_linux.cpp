#include "platform/crash_output.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <backtrace.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor::platform {

namespace {

    constexpr int fatal_signals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };

    struct sigaction g_previous_actions[std::size(fatal_signals)];
    std::atomic<FatalSignalHandler> g_handler { nullptr };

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

    // Reads the symbol table and debug information of the executable and of the libraries it
    // loaded, the first time a frame is named (at a crash, not at start-up). Its memory is
    // mapped pages of its own, never the heap, so it can name frames in a fatal-signal
    // handler; threaded, as two threads may crash at once.
    std::atomic<backtrace_state*> g_symbol_reader { nullptr };

    void ignore_symbol_error(void*, char const*, int) { }

    struct FrameSymbol {
        char const* name = nullptr;
        std::uintptr_t start = 0;
    };

    void on_frame_symbol(void* data, std::uintptr_t, char const* name, std::uintptr_t start, std::uintptr_t)
    {
        auto& symbol = *static_cast<FrameSymbol*>(data);
        if (name && *name) {
            symbol.name = name;
            symbol.start = start;
        }
    }

    struct FrameLine {
        char const* file = nullptr;
        int line = 0;
    };

    // Called innermost inlined function first: that one's line is the frame's.
    int on_frame_line(void* data, std::uintptr_t, char const* file, int line, char const*)
    {
        if (!file)
            return 0;
        auto& found = *static_cast<FrameLine*>(data);
        found.file = file;
        found.line = line;
        return 1;
    }

    // One line of text in a fixed buffer, cut where it would overflow.
    struct FrameText {
        char text[2048];
        std::size_t length = 0;

        void add(std::string_view part)
        {
            auto room = sizeof text - length;
            auto count = std::min(room, part.size());
            std::memcpy(text + length, part.data(), count);
            length += count;
        }

        void add_number(std::uintptr_t value, bool hex)
        {
            char digits[24];
            int count = 0;
            do {
                auto digit = static_cast<int>(value % (hex ? 16 : 10));
                digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
                value /= hex ? 16 : 10;
            } while (value > 0);
            if (hex)
                add("0x");
            while (count > 0)
                add(std::string_view(&digits[--count], 1));
        }
    };

    // "  <n>: <file of the code>(<symbol>+0x<offset>) [0x<address>] <source>:<line>\n", the
    // source where the debug information has it. The symbol comes from the object's full symbol
    // table (functions local to a file included), else from its dynamic one; without either,
    // the offset is from the object's start.
    void describe_frame(FrameText& out, int index, void* frame)
    {
        auto address = reinterpret_cast<std::uintptr_t>(frame);
        Dl_info object {};
        bool known_object = ::dladdr(frame, &object) != 0;
        FrameSymbol symbol;
        FrameLine line;
        if (auto* reader = g_symbol_reader.load()) {
            ::backtrace_syminfo(reader, address, on_frame_symbol, ignore_symbol_error, &symbol);
            // A return address is just past its call: the call's line is one byte before.
            ::backtrace_pcinfo(reader, index == 0 ? address : address - 1, on_frame_line, ignore_symbol_error, &line);
        }
        if (!symbol.name && known_object && object.dli_sname) {
            symbol.name = object.dli_sname;
            symbol.start = reinterpret_cast<std::uintptr_t>(object.dli_saddr);
        }
        out.add("  ");
        out.add_number(static_cast<std::uintptr_t>(index), false);
        out.add(": ");
        if (known_object && object.dli_fname)
            out.add(object.dli_fname);
        out.add("(");
        if (symbol.name) {
            out.add(symbol.name);
            out.add("+");
            out.add_number(address - symbol.start, true);
        } else if (known_object) {
            out.add("+");
            out.add_number(address - reinterpret_cast<std::uintptr_t>(object.dli_fbase), true);
        }
        out.add(") [");
        out.add_number(address, true);
        out.add("]");
        if (line.file) {
            out.add(" ");
            out.add(line.file);
            out.add(":");
            out.add_number(static_cast<std::uintptr_t>(line.line), false);
        }
        out.add("\n");
    }

    void write_record(int fd, std::string_view text, StackFrames const* frames, std::string_view trailer)
    {
        write_all(fd, text.data(), text.size());
        if (frames) {
            for (int i = 0; i < frames->count; ++i) {
                FrameText line;
                describe_frame(line, i, frames->frames[i]);
                write_all(fd, line.text, line.length);
            }
        }
        write_all(fd, trailer.data(), trailer.size());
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

    // Handlers a library installed over ours after we took the signals (the web view's
    // JavaScript engine uses SIGSEGV and SIGBUS for its own traps), found when ours are put
    // back on top. A fault the hardware raised goes to them first.
    struct sigaction g_displaced_actions[std::size(fatal_signals)];
    std::atomic<bool> g_has_displaced[std::size(fatal_signals)];

    // Set while a displaced handler runs on this thread: when it passes the signal on to the
    // action it found before it (ours), the fault was not one of its own.
    thread_local bool t_asking_displaced = false;
    thread_local bool t_displaced_declined = false;

    std::size_t signal_index(int signal)
    {
        for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
            if (fatal_signals[i] == signal)
                return i;
        return std::size(fatal_signals);
    }

    bool is_handler_function(struct sigaction const& action)
    {
        if (action.sa_flags & SA_SIGINFO)
            return action.sa_sigaction != nullptr;
        return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    }

    void on_fatal_signal(int signal, siginfo_t* info, void* context);

    bool is_ours(struct sigaction const& action)
    {
        return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_fatal_signal;
    }

    // Lets the displaced handler look at a fault first. True when it took the fault (it has
    // fixed the context, and returning resumes the thread where it says).
    bool displaced_handler_took(std::size_t index, int signal, siginfo_t* info, void* context)
    {
        if (index >= std::size(fatal_signals) || !g_has_displaced[index].load())
            return false;
        // Only a fault of the hardware can be one of its traps; a signal sent (raise, abort,
        // kill) never is.
        if (!info || info->si_code <= 0)
            return false;
        auto const& action = g_displaced_actions[index];
        t_asking_displaced = true;
        t_displaced_declined = false;
        if (action.sa_flags & SA_SIGINFO)
            action.sa_sigaction(signal, info, context);
        else
            action.sa_handler(signal);
        t_asking_displaced = false;
        if (t_displaced_declined)
            return false;
        // A handler that declines may instead put back the default action and return, for the
        // fault to end the process when it happens again.
        struct sigaction now { };
        ::sigaction(signal, nullptr, &now);
        return is_ours(now);
    }

    void on_fatal_signal(int signal, siginfo_t* info, void* context)
    {
        if (t_asking_displaced) {
            t_displaced_declined = true;
            return;
        }
        auto index = signal_index(signal);
        if (displaced_handler_took(index, signal, info, context))
            return;
        if (auto handler = g_handler.load())
            handler(signal, signal_name(signal));
        // Hand the signal to whoever had it before us (by default: end the process with it).
        if (index < std::size(fatal_signals))
            ::sigaction(signal, &g_previous_actions[index], nullptr);
        ::raise(signal);
    }

} // namespace

void prepare_stack_capture()
{
    void* frames[4];
    (void)::backtrace(frames, 4);
    // Only the reader's state: the files are read when the first frame is named.
    if (!g_symbol_reader.load())
        g_symbol_reader.store(::backtrace_create_state(nullptr, 1, ignore_symbol_error, nullptr));
}

void capture_stack(StackFrames& out)
{
    out.count = ::backtrace(out.frames, max_stack_frames);
}

std::string stack_text(StackFrames const& frames)
{
    std::string text;
    for (int i = 0; i < frames.count; ++i) {
        FrameText line;
        describe_frame(line, i, frames.frames[i]);
        text.append(line.text, line.length);
    }
    return text;
}

void append_crash_file(
    char const* folder, char const* file_name, std::string_view text, StackFrames const* frames, std::string_view trailer)
{
    ::mkdir(folder, 0700);
    char path[4352];
    std::snprintf(path, sizeof path, "%s/%s", folder, file_name);
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    write_record(fd, text, frames, trailer);
    ::close(fd);
}

void write_crash_stderr(std::string_view text, StackFrames const* frames)
{
    write_record(STDERR_FILENO, text, frames, {});
}

void local_crash_stamp(char* out, std::size_t size)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts {};
    ::localtime_r(&now.tv_sec, &parts);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
    char zone[16];
    std::strftime(zone, sizeof zone, "%z", &parts);
    std::snprintf(out, size, "%s.%03d %s", date, static_cast<int>(now.tv_nsec / 1'000'000), zone);
}

void local_crash_date(char* out, std::size_t size)
{
    std::time_t now = std::time(nullptr);
    std::tm parts {};
    ::localtime_r(&now, &parts);
    std::strftime(out, size, "%Y-%m-%d", &parts);
}

namespace {

    // The calling thread's alternate signal stack, released when the thread ends.
    struct AlternateStack {
        void* memory = nullptr;
        size_t size = 0;

        ~AlternateStack()
        {
            if (!memory)
                return;
            stack_t off {};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
            ::munmap(memory, size);
        }
    };

    thread_local AlternateStack t_alternate_stack;

} // namespace

void install_alternate_signal_stack()
{
    if (t_alternate_stack.memory)
        return;
    stack_t current {};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    // The handler formats the record, unwinds the faulting stack and names its frames, the
    // first time reading the symbol tables and debug information (their decompression keeps
    // tables on the stack): tens of kilobytes, more under the sanitizers. Pages are only
    // committed when touched.
    size_t size = 256 * 1024;
    if (long wanted = ::sysconf(_SC_SIGSTKSZ); wanted > 0)
        size = std::max(size, static_cast<size_t>(wanted) * 4);
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t stack {};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size);
        return;
    }
    t_alternate_stack.memory = memory;
    t_alternate_stack.size = size;
}

namespace {

    struct sigaction our_action()
    {
        struct sigaction action { };
        action.sa_sigaction = on_fatal_signal;
        // SA_ONSTACK: a thread that overflowed its stack has no room left to run the handler.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        return action;
    }

} // namespace

void install_fatal_signal_handler(FatalSignalHandler handler)
{
    install_alternate_signal_stack();
    g_handler.store(handler);
    auto action = our_action();
    for (size_t i = 0; i < std::size(fatal_signals); ++i)
        ::sigaction(fatal_signals[i], &action, &g_previous_actions[i]);
}

int reclaim_fatal_signals()
{
    if (!g_handler.load())
        return 0;
    int reclaimed = 0;
    auto action = our_action();
    for (size_t i = 0; i < std::size(fatal_signals); ++i) {
        struct sigaction current { };
        if (::sigaction(fatal_signals[i], nullptr, &current) != 0 || is_ours(current))
            continue;
        // The one that displaced ours is asked first from now on. It found ours when it was
        // installed, so what it passes on comes back to us.
        if (is_handler_function(current)) {
            g_has_displaced[i].store(false);
            g_displaced_actions[i] = current;
            g_has_displaced[i].store(true);
        }
        ::sigaction(fatal_signals[i], &action, nullptr);
        ++reclaimed;
    }
    return reclaimed;
}

} // namespace pelmor::platform
