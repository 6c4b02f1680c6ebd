// One turn that streams a 1 MB reply in 64-byte pieces into a chat that already holds 5,000
// messages: the pieces go through the same event path as an agent's, with the journal
// checkpoints every 500 ms and the final stored message. Reported per run: the time from the
// first piece to the stored final message, CPU seconds per MB (the blocking pool's journal
// writes included), and the longest single event (the live-slot lock is held for nearly all
// of it; the checkpoint writes happen outside it).

#include "agent/acp/agent_events.hpp"
#include "core/events.hpp"
#include "session_manager/manager.hpp"
#include "session_events/dispatch.hpp"
#include "session_manager/stream.hpp"
#include "store/messages.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace pelmor;

// One event through the application's dispatcher, as the agent's event pump hands it over:
// the next event waits until this one is applied.
void dispatch(boost::asio::io_context& io, ManagerHandle const& manager, acp::AgentEvent event)
{
    boost::asio::co_spawn(io,
        dispatch_live_event(manager, "bench-process", acp::AgentEventEnvelope { "agent", std::move(event) }),
        boost::asio::use_future)
        .get();
}

void bm_stream_one_megabyte_turn(benchmark::State& state)
{
    auto const home = std::filesystem::temp_directory_path() / ("pelmor-turn-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    setenv("PELMOR_GUI_HOME", home.c_str(), 1);
    std::string const sid = "bench-chat";
    std::vector<ChatMessageStored> history;
    for (int i = 0; i < 5000; ++i)
        history.push_back({ "h" + std::to_string(i), i % 2 ? "assistant" : "user",
            "earlier message number " + std::to_string(i) + " with a little text in it", {}, {}, false, {}, {} });

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto manager = std::make_shared<SessionManager>(io.get_executor());

    std::string const piece(64, 'x');
    std::size_t const pieces = (1u << 20) / piece.size();
    double worst_event = 0;
    double total_seconds = 0;
    double total_cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)save_session_messages(sid, history);
        auto runtime = make_runtime(sid, manager->now());
        runtime.process_id = "bench-process";
        runtime.meta.id = sid;
        runtime.meta.agent_session_id = "agent";
        runtime.state = SessionState::ready;
        (void)begin_stream(runtime, manager->now());
        {
            auto live = manager->live();
            *live = std::move(runtime);
        }
        state.ResumeTiming();

        auto const cpu_start = pelmor::bench::cpu_seconds();
        auto const start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < pieces; ++i) {
            auto const before = std::chrono::steady_clock::now();
            dispatch(io, manager, acp::event::TextChunk { piece, std::nullopt, false, false });
            worst_event = std::max(
                worst_event, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
        }
        auto const before = std::chrono::steady_clock::now();
        dispatch(io, manager, acp::event::PromptComplete { "end_turn", true });
        worst_event
            = std::max(worst_event, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
        // The checkpoints are written off the event path: the reply counts as stored once
        // the chat's queued copies are on disk.
        settle_queued_messages(sid);
        total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total_cpu += pelmor::bench::cpu_seconds() - cpu_start;

        state.PauseTiming();
        auto stored = load_session_messages(sid);
        if (stored.size() != history.size() + 1 || stored.back().content.size() != pieces * piece.size())
            state.SkipWithError("the final message was not stored whole");
        state.ResumeTiming();
    }
    auto const runs = static_cast<double>(state.iterations());
    state.counters["first_chunk_to_stored_ms"] = total_seconds / runs * 1000;
    state.counters["cpu_s_per_mb"] = total_cpu / runs;
    state.counters["worst_lock_hold_ms"] = worst_event * 1000;
    guard.reset();
    io.stop();
    runner.join();
    std::filesystem::remove_all(home);
}
BENCHMARK(bm_stream_one_megabyte_turn)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
