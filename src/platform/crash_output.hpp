#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What a crash record needs of the operating system. Unless a function says otherwise it may
// be called from a fatal-signal handler: no allocation, no locks, fixed buffers.
namespace pelmor::platform {

inline constexpr int max_stack_frames = 64;

// Return addresses of one thread's stack, innermost first.
struct StackFrames {
    void* frames[max_stack_frames];
    int count = 0;
};

// Loads what capturing a stack needs (the unwinder allocates on first use). Call it once
// before a fatal-signal handler can run; it is not itself safe in one.
void prepare_stack_capture();

// The calling thread's stack.
void capture_stack(StackFrames& out);

// The frames as text, one "  <n>: <object>(<symbol>+0x<offset>) [0x<address>]\n" per frame,
// with " <source>:<line>" before the line feed where debug information has it. Symbols come
// from the full symbol tables (functions local to a file included), read at the first use.
// Allocates: not for signal handlers.
[[nodiscard]] std::string stack_text(StackFrames const& frames);

// Appends to `folder`/`file_name` (the folder created owner-only, the file owner-only when it
// is new) in one open: `text`, then, when given, `frames` one per line as stack_text writes
// them (here without allocating), then
// `trailer`. Every failure is ignored.
void append_crash_file(char const* folder, char const* file_name, std::string_view text,
    StackFrames const* frames = nullptr, std::string_view trailer = {});

// The same on standard error (without a trailer).
void write_crash_stderr(std::string_view text, StackFrames const* frames = nullptr);

// The local time now as "YYYY-MM-DD HH:MM:SS.mmm +hhmm", and the local date "YYYY-MM-DD",
// cut to fit `size` bytes with the terminating zero.
void local_crash_stamp(char* out, std::size_t size);
void local_crash_date(char* out, std::size_t size);

// Runs on the faulting thread with the signal's number and name ("SIGSEGV" …).
using FatalSignalHandler = void (*)(int signal, char const* name);

// Catches the fatal signals (segmentation fault, bus error, illegal instruction, arithmetic
// fault, abort). After `handler` returns, the disposition that was there before is put back
// and the signal raised again: by default that ends the process. The handler runs on the
// thread's alternate signal stack when it has one, so a stack overflow is reported too; the
// calling thread gets one here. Not safe in a signal handler; call it once.
void install_fatal_signal_handler(FatalSignalHandler handler);

// Puts the handler of install_fatal_signal_handler back where a library loaded later installed
// its own over it (WebKitGTK's JavaScript engine does, without the alternate stack, so a stack
// overflow would end the process unrecorded). The handler found there is kept and asked first
// about every fault the hardware raises, as it would have been: a fault it takes (one of its
// own traps) resumes as it decides, one it passes on is recorded. Answers how many signals
// were taken back; does nothing before install_fatal_signal_handler. Not safe in a signal
// handler.
int reclaim_fatal_signals();

// Gives the calling thread a stack of its own for signal handlers, kept until the thread ends,
// unless it has one already (a sanitizer may have set one up). Without it a thread that
// overflows its stack dies in the handler and leaves no record. Not safe in a signal handler.
void install_alternate_signal_stack();

} // namespace pelmor::platform
