#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where log events go: a filter from RUST_LOG, standard error in colour and, through a
// non-blocking queue, one file per UTC day (`app.log.YYYY-MM-DD`) in the logs folder. Each
// component logs through the logger of its own target ("pelmor_gui_lib::proxy"). Log lines
// never carry secrets: proxy URLs go through redact_proxy_url first.
namespace pelmor::logging {

// One directive of RUST_LOG: a level for every target (empty `target`) or for the targets that
// begin with `target`.
struct LogDirective {
    std::string target;
    spdlog::level::level_enum level { spdlog::level::info };
};

struct LogFilter {
    std::vector<LogDirective> directives;

    // The level of the most specific directive whose target begins the given target; else the
    // catch-all directive's; else off.
    [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses a RUST_LOG value: comma-separated directives, each "level", "target" (every level)
// or "target=level"; levels trace, debug, info, warn, error, off (any case) or 0 to 5. Empty
// pieces are skipped. nullopt when any directive does not parse.
[[nodiscard]] std::optional<LogFilter> parse_log_filter(std::string_view text);

// The filter init_logging takes: RUST_LOG when it is set, valid text and parses; else "info".
[[nodiscard]] LogFilter filter_from_environment();

// The logger of one target, and the one way to get a logger: call it where the line is
// written, with the component's target ("pelmor_gui_lib::proxy", "session"); the target is
// the name that log lines and RUST_LOG directives carry. It lives for the whole process; its
// events go nowhere until init_logging has run.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Sets up the outputs and the panic hook (see panic_log.hpp), then logs the start line. Called
// once by run(), right after ensure_app_dirs(); a second call does nothing.
void init_logging();

// The log file's writer thread drops lines while this many are queued.
inline constexpr std::size_t log_queue_capacity = 128'000;

// Lines dropped so far because the queue was full.
[[nodiscard]] std::size_t dropped_log_lines();

// Blocks until every queued line is in the log file. Only tests need this: nothing flushes at
// exit.
void flush_log_file();

// Further outputs beside standard error and the file (tests capture events this way).
void add_output(spdlog::sink_ptr sink);
void remove_output(spdlog::sink_ptr const& sink);

// Replaces the filter of every logger, now and later.
void set_filter(LogFilter const& filter);

} // namespace pelmor::logging
