#include "foundation/logging/logging.hpp"

#include "core/executors.hpp"
#include "foundation/logging/panic_log.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "foundation/child_env/background_thread.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <regex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pelmor::logging {
namespace {

    using namespace std::chrono_literals;
    using spdlog::level::level_enum;
    using test::TempDir;

    TEST(LoggingFilter, ParsesRustLogDirectives)
    {
        struct Case {
            char const* text;
            bool parses;
            std::vector<std::pair<char const*, level_enum>> levels; // target -> level
        };
        Case const cases[] = {
            { "", true, { { "pelmor_gui_lib::store", level_enum::off } } },
            { "debug", true, { { "pelmor_gui_lib::store", level_enum::debug }, { "other", level_enum::debug } } },
            { "WARN", true, { { "x", level_enum::warn } } },
            { "4", true, { { "x", level_enum::debug } } },
            { "pelmor_gui_lib=debug", true,
                { { "pelmor_gui_lib::proxy", level_enum::debug }, { "pelmor_gui::logging", level_enum::off } } },
            { "info,pelmor_gui_lib::proxy=trace,", true,
                { { "pelmor_gui_lib::proxy", level_enum::trace }, { "pelmor_gui_lib::store", level_enum::info } } },
            { "pelmor_gui_lib=warn,pelmor_gui_lib::store=off", true,
                { { "pelmor_gui_lib::store", level_enum::off }, { "pelmor_gui_lib::x", level_enum::warn } } },
            { "pelmor_gui_lib", true, { { "pelmor_gui_lib::x", level_enum::trace } } },
            { "pelmor_gui_lib=loud", false, {} },
            { "info,=debug", false, {} },
            { "target[span]=debug", false, {} },
        };
        for (auto const& c : cases) {
            auto filter = parse_log_filter(c.text);
            ASSERT_EQ(filter.has_value(), c.parses) << c.text;
            for (auto const& [target, level] : c.levels)
                EXPECT_EQ(filter->level_for(target), level) << c.text << " / " << target;
        }
    }

    TEST(LoggingFilter, EnvironmentFallsBackToInfo)
    {
        struct Case {
            std::optional<std::string> value;
            level_enum expected;
        };
        Case const cases[] = {
            { std::nullopt, level_enum::info },
            { "debug", level_enum::debug },
            { "x=loud", level_enum::info },
            { "debug\xff", level_enum::info },
        };
        for (auto const& c : cases) {
            test::ScopedEnv env("RUST_LOG", c.value);
            EXPECT_EQ(filter_from_environment().level_for("pelmor_gui_lib::store"), c.expected)
                << c.value.value_or("<unset>");
        }
    }

    // Never reached: keeps the recursion below from being proven endless.
    int volatile g_depth_limit = -1;

    // Recurses until the stack runs out; every frame keeps a buffer of its own alive, so the
    // calls cannot be folded into a loop.
    [[gnu::noinline]] int recurse_deeper(int depth)
    {
        char volatile frame[512];
        frame[depth % 512] = static_cast<char>(depth);
        if (depth == g_depth_limit)
            return 0;
        return recurse_deeper(depth + 1) + frame[depth % 512];
    }

    // A library's own use of SIGSEGV, as a JavaScript engine makes it: installed after ours,
    // without the alternate stack, it takes faults on one page of its own (by making the page
    // writable) and passes every other fault to the handler it found.
    char* g_trap_page = nullptr;
    struct sigaction g_before_library { };

    void library_fault_handler(int signal, siginfo_t* info, void* context)
    {
        auto* address = static_cast<char*>(info->si_addr);
        if (address >= g_trap_page && address < g_trap_page + 4096) {
            ::mprotect(g_trap_page, 4096, PROT_READ | PROT_WRITE);
            return;
        }
        if (g_before_library.sa_flags & SA_SIGINFO)
            g_before_library.sa_sigaction(signal, info, context);
    }

    // Installs the library's handler over ours, then takes the signals back as the shell does
    // once its web view runs; the library's trap keeps working.
    void take_back_from_a_library()
    {
        // Two pages: the library's, and one beyond it that no one takes.
        g_trap_page = static_cast<char*>(::mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        struct sigaction library { };
        library.sa_sigaction = library_fault_handler;
        library.sa_flags = SA_SIGINFO;
        sigfillset(&library.sa_mask);
        ::sigaction(SIGSEGV, &library, &g_before_library);
        std::printf("taken back=%d\n", reclaim_panic_signals());
        g_trap_page[10] = 'x';
        std::printf("trap handled=%c\n", g_trap_page[10]);
        std::fflush(stdout);
    }

    // Scenarios run in a child copy of this test binary, so each starts with fresh process-wide
    // logging state. The parent picks one through PELMOR_LOGGING_SCENARIO.
    TEST(LoggingScenario, Run)
    {
        auto scenario = std::getenv("PELMOR_LOGGING_SCENARIO");
        if (!scenario)
            return;
        std::string_view name = scenario;
        if (name == "flood")
            (void)std::freopen("/dev/null", "w", stderr); // only the file output is under test
        init_logging();
        if (name == "lines") {
            logger("pelmor_gui_lib::store")->debug("store debug line");
            logger("pelmor_gui_lib::store")->info("store info line count={}", 3);
            logger("other::module")->warn("other warn line");
            logger("other::module")->trace("other trace line");
        } else if (name == "signal-on-named-thread") {
            (void)platform::start_detached_thread("crash-worker", 0, [] { std::raise(SIGSEGV); });
            std::this_thread::sleep_for(60s); // ended by the signal
        } else if (name == "signal-on-main") {
            std::raise(SIGSEGV);
        } else if (name == "overflow-on-named-thread") {
            start_named_background_thread("deep-worker", 256 * 1024, [] { (void)recurse_deeper(0); });
            std::this_thread::sleep_for(60s); // ended by the signal
        } else if (name == "overflow-on-main") {
            (void)recurse_deeper(0);
        } else if (name == "overflow-behind-a-library") {
            take_back_from_a_library();
            start_named_background_thread("deep-worker", 256 * 1024, [] { (void)recurse_deeper(0); });
            std::this_thread::sleep_for(60s); // ended by the signal
        } else if (name == "fault-behind-a-library") {
            take_back_from_a_library();
            *reinterpret_cast<int volatile*>(g_trap_page + 4096 + 8) = 1; // beyond the library's page
            std::this_thread::sleep_for(60s);
        } else if (name == "overflow-in-runtime-task") {
            boost::asio::post(runtime_executor(), [] { (void)recurse_deeper(0); });
            std::this_thread::sleep_for(60s); // ended by the signal
        } else if (name == "exception-on-named-thread") {
            (void)platform::start_detached_thread(
                "exception-worker", 0, [] { throw std::runtime_error("uncaught boom"); });
            std::this_thread::sleep_for(60s); // ended by std::terminate
        } else if (name == "exception-on-unnamed-thread") {
            std::thread([] { throw std::logic_error("anonymous boom"); }).detach();
            std::this_thread::sleep_for(60s);
        } else if (name == "caught-by-background-thread") {
            test::LogCapture capture("info");
            set_filter(filter_from_environment());
            start_named_background_thread("title-worker", [] { throw std::runtime_error("caught boom"); });
            capture.wait_for("background task panicked");
        } else if (name == "flood") {
            for (int i = 0; i < 150'000; ++i)
                logger("pelmor_gui_lib::flood")->info("flood line {}", i);
            std::printf("dropped=%zu\n", dropped_log_lines());
            std::fflush(stdout);
            std::_Exit(0); // the writer is stuck on purpose: no flush
        }
        flush_log_file();
        std::fflush(nullptr);
        std::_Exit(0);
    }

    struct ScenarioRun {
        platform::ExitStatus status;
        std::string stdout_text;
        std::string stderr_text;
    };

    ScenarioRun run_scenario(
        std::filesystem::path const& home, std::string scenario, std::optional<std::string> rust_log)
    {
        platform::SpawnRequest request { .program = "/proc/self/exe",
            .args = { "--gtest_filter=LoggingScenario.Run" } };
        // The sanitizer neither takes the fatal signals nor gives threads signal stacks of its
        // own: the application's handler and stacks are what is under test.
        request.env
            = { { "PELMOR_LOGGING_SCENARIO", scenario }, { "PELMOR_GUI_HOME", home.string() }, { "RUST_LOG", rust_log },
                  { "ASAN_OPTIONS", "handle_segv=0:handle_abort=0:use_sigaltstack=0:detect_leaks=0" } };
        auto run = platform::run_to_completion(request, { .time_limit = 60s });
        EXPECT_TRUE(run) << run.error().message;
        if (!run)
            return {};
        return { run->status, run->stdout_bytes, run->stderr_bytes };
    }

    std::string date_text(bool utc)
    {
        std::time_t now = std::time(nullptr);
        std::tm parts {};
        utc ? gmtime_r(&now, &parts) : localtime_r(&now, &parts);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
        return text;
    }

    std::vector<std::string> file_lines(std::filesystem::path const& path)
    {
        std::vector<std::string> lines;
        std::istringstream in(test::read_file(path));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TEST(LoggingInit, FileLinesFollowTheFilter)
    {
        struct Case {
            char const* name;
            std::optional<std::string> rust_log;
            std::vector<std::string> messages; // the message part of every line, in order
        };
        Case const cases[] = {
            { "unset", std::nullopt,
                { "pelmor_gui::logging: diagnostic file logging enabled (daily rotate app.log.YYYY-MM-DD)",
                    "pelmor_gui_lib::store: store info line count=3", "other::module: other warn line" } },
            { "debug", "debug",
                { "pelmor_gui::logging: diagnostic file logging enabled (daily rotate app.log.YYYY-MM-DD)",
                    "pelmor_gui_lib::store: store debug line", "pelmor_gui_lib::store: store info line count=3",
                    "other::module: other warn line" } },
            { "one_target", "pelmor_gui_lib=debug",
                { "pelmor_gui_lib::store: store debug line", "pelmor_gui_lib::store: store info line count=3" } },
            { "rejected", "pelmor_gui_lib=loud",
                { "pelmor_gui::logging: diagnostic file logging enabled (daily rotate app.log.YYYY-MM-DD)",
                    "pelmor_gui_lib::store: store info line count=3", "other::module: other warn line" } },
        };
        std::regex const line_form(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (TRACE|DEBUG| INFO| WARN|ERROR) (.*))");
        for (auto const& c : cases) {
            TempDir home;
            auto run = run_scenario(home.path(), "lines", c.rust_log);
            EXPECT_TRUE(run.status.success()) << c.name << run.stderr_text;
            std::vector<std::string> messages;
            for (auto const& line : file_lines(home / "logs" / ("app.log." + date_text(true)))) {
                std::smatch match;
                ASSERT_TRUE(std::regex_match(line, match, line_form)) << c.name << ": " << line;
                messages.push_back(match[3]);
            }
            EXPECT_EQ(messages, c.messages) << c.name;
            EXPECT_NE(run.stderr_text.find("\x1b["), std::string::npos) << "standard error is coloured";
        }
    }

    TEST(LoggingInit, LevelsAreRightAlignedAndStartsAppend)
    {
        TempDir home;
        run_scenario(home.path(), "lines", "trace");
        run_scenario(home.path(), "lines", "trace");
        auto lines = file_lines(home / "logs" / ("app.log." + date_text(true)));
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[0].substr(27, 7), "  INFO ");
        EXPECT_EQ(lines[1].substr(27, 7), " DEBUG ");
        EXPECT_EQ(lines[3].substr(27, 7), "  WARN ");
        EXPECT_EQ(lines[4].substr(27, 7), " TRACE ");
        EXPECT_EQ(lines[5],
            lines[5].substr(0, 27)
                + "  INFO pelmor_gui::logging: diagnostic file logging enabled (daily rotate app.log.YYYY-MM-DD)");
    }

    TEST(LoggingInit, FullQueueDropsInsteadOfWaiting)
    {
        // The day's log file is a pipe that nobody drains: the writer thread sticks on it, the
        // queue fills, and the emitting thread must still get through every line.
        TempDir home;
        std::filesystem::create_directories(home / "logs");
        auto fifo = home / "logs" / ("app.log." + date_text(true));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        auto run = run_scenario(home.path(), "flood", std::nullopt);
        ::close(reader);
        ASSERT_TRUE(run.status.success()) << run.stderr_text;
        auto dropped = std::stoul(run.stdout_text.substr(run.stdout_text.rfind("dropped=") + 8));
        // 150,001 lines: at most the queue's 128,000 and what the pipe's buffer took are kept.
        EXPECT_GE(dropped, 150'001u - log_queue_capacity - 5'000);
        EXPECT_LE(dropped, 150'001u - log_queue_capacity);
    }

    std::regex panic_header(std::string const& thread, std::string const& payload)
    {
        auto escaped = std::regex_replace(payload, std::regex(R"([()\[\].*+?^$|\\])"), R"(\$&)");
        return std::regex(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} PANIC thread=)" + thread + " at <unknown>: " + escaped);
    }

    TEST(LoggingPanic, FatalSignalsAndUncaughtExceptionsLeaveOneRecord)
    {
        struct Case {
            char const* scenario;
            int signal;
            std::string thread;
            std::string payload;
            // A function of the crashing code the backtrace must name: a function local to its
            // file, or one of a program that exports no symbols (this one does not), so it is
            // only found in the executable's own symbol table.
            char const* frame;
        };
        constexpr auto scenario_body = "LoggingScenario_Run_Test8TestBody";
        constexpr auto recursion = "recurse_deeper";
        Case const cases[] = {
            { "signal-on-named-thread", SIGSEGV, "crash-worker", "fatal signal SIGSEGV (11)", scenario_body },
            { "signal-on-main", SIGSEGV, "main", "fatal signal SIGSEGV (11)", scenario_body },
            { "overflow-on-named-thread", SIGSEGV, "deep-worker", "fatal signal SIGSEGV (11)", recursion },
            { "overflow-on-main", SIGSEGV, "main", "fatal signal SIGSEGV (11)", recursion },
            { "overflow-in-runtime-task", SIGSEGV, "<unnamed>", "fatal signal SIGSEGV (11)", recursion },
            { "overflow-behind-a-library", SIGSEGV, "deep-worker", "fatal signal SIGSEGV (11)", recursion },
            { "fault-behind-a-library", SIGSEGV, "main", "fatal signal SIGSEGV (11)", scenario_body },
            { "exception-on-named-thread", SIGABRT, "exception-worker", "uncaught boom", scenario_body },
            { "exception-on-unnamed-thread", SIGABRT, "<unnamed>", "anonymous boom", scenario_body },
        };
        // "  <n>: <object>(<symbol>+0x<offset>) [0x<address>]", then the source line if known.
        std::regex const frame_form(R"(  \d+: [^(]*\([^)]*\) \[0x[0-9a-f]+\]( \S+:\d+)?)");
        for (auto const& c : cases) {
            TempDir home;
            auto run = run_scenario(home.path(), c.scenario, std::nullopt);
            EXPECT_EQ(run.status.signal, c.signal) << c.scenario;
            auto header = panic_header(c.thread, c.payload);
            for (auto file : { std::string("panic.log"), "app.log." + date_text(false) }) {
                auto lines = file_lines(home / "logs" / file);
                auto records = std::ranges::count_if(
                    lines, [&](auto const& line) { return line.find(" PANIC ") != std::string::npos; });
                EXPECT_EQ(records, 1) << c.scenario << " in " << file;
                EXPECT_TRUE(
                    std::ranges::any_of(lines, [&](auto const& line) { return std::regex_match(line, header); }))
                    << c.scenario << " in " << file << ":\n"
                    << test::read_file(home / "logs" / file);
            }
            auto panic_lines = file_lines(home / "logs" / "panic.log");
            EXPECT_GT(panic_lines.size(), 2u) << c.scenario << ": the backtrace follows the header";
            auto frames = std::ranges::count_if(panic_lines, [&](auto const& line) { return std::regex_match(line, frame_form); });
            EXPECT_EQ(frames + 2, static_cast<long>(panic_lines.size()))
                << c.scenario << ": every line after the header is a frame, then one empty line:\n"
                << test::read_file(home / "logs" / "panic.log");
            auto named = std::ranges::any_of(panic_lines, [&](auto const& line) {
                return std::regex_match(line, frame_form) && line.find(c.frame) != std::string::npos;
            });
            EXPECT_TRUE(named) << c.scenario << ": the backtrace names " << c.frame << ":\n"
                               << test::read_file(home / "logs" / "panic.log");
            EXPECT_NE(run.stderr_text.find("PANIC thread=" + c.thread), std::string::npos) << c.scenario;
            if (std::string_view(c.scenario).ends_with("behind-a-library")) {
                EXPECT_NE(run.stdout_text.find("taken back=1\n"), std::string::npos) << c.scenario;
                EXPECT_NE(run.stdout_text.find("trap handled=x\n"), std::string::npos) << c.scenario;
            }
        }
    }

    TEST(LoggingPanic, CaughtBackgroundExceptionIsRecordedThenLogged)
    {
        TempDir home;
        auto run = run_scenario(home.path(), "caught-by-background-thread", std::nullopt);
        ASSERT_TRUE(run.status.success()) << run.stderr_text;
        EXPECT_TRUE(std::regex_search(
            test::read_file(home / "logs" / "panic.log"), panic_header("title-worker", "caught boom")));
        auto log = test::read_file(home / "logs" / ("app.log." + date_text(true)));
        EXPECT_NE(log.find("ERROR pelmor_gui_lib::process_util: background task panicked (caught) thread=title-worker "
                           "panic=caught boom"),
            std::string::npos)
            << log;
    }

} // namespace
} // namespace pelmor::logging
