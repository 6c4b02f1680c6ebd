#include "mirror/tunnel.hpp"

#include "core/executors.hpp"
#include "support/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace pelmor {
namespace {

    struct UrlCase {
        std::string_view name;
        std::string_view line;
        // nullopt means the line must yield no address.
        std::optional<std::string_view> url;
    };

    // The rows fix where an address ends. In running text a trailing ")" and "," are cut off, and
    // U+3000 separates like a space. Inside quotes the closing quote ends it, so the slash before
    // the quote stays and the dot after it is dropped. The access domain counts between spaces but
    // not when it stands in quotes, a tunnel word in the path of another host does not count, and
    // plain http is refused.
    constexpr UrlCase url_cases[] = {
        { "boxed_quick_tunnel", "INF |  https://quiet-river-bench.trycloudflare.com   |",
            "https://quiet-river-bench.trycloudflare.com" },
        { "bar_then_paren_comma", "see |https://a-b.trycloudflare.com), next",
            "https://a-b.trycloudflare.com" },
        { "quoted_value_with_slash_then_dot", R"(url="https://x-y.trycloudflare.com/".)",
            "https://x-y.trycloudflare.com/" },
        { "tunnel_domain", "at https://abc.cfargotunnel.com now", "https://abc.cfargotunnel.com" },
        { "access_domain_in_pass_a", "go https://team.cloudflareaccess.com ok", "https://team.cloudflareaccess.com" },
        { "access_domain_not_in_pass_b", R"(x="https://team.cloudflareaccess.com")", std::nullopt },
        { "other_domain", "https://example.com/trycloudflare", std::nullopt },
        { "other_domain_quoted", R"(u="https://evil.example.org")", std::nullopt },
        { "no_url", "Registered tunnel connection connIndex=0", std::nullopt },
        { "http_only", "http://x.trycloudflare.com", std::nullopt },
        { "unicode_space_before", "url:\u3000https://u-v.trycloudflare.com\u3000end", "https://u-v.trycloudflare.com" },
    };

    class TunnelUrl : public ::testing::TestWithParam<UrlCase> { };

    TEST_P(TunnelUrl, IsFoundAsTheLineHoldsIt)
    {
        auto const& c = GetParam();
        auto found = find_tunnel_url(c.line);
        // The failure message dereferences found, which is sound because gtest evaluates the
        // streamed part when the check fails, that is, when found holds a value.
        if (c.url)
            EXPECT_EQ(found, std::optional<std::string>(*c.url));
        else
            EXPECT_FALSE(found) << *found;
    }

    // The row's name becomes part of the test's name, and gtest accepts just letters, digits and
    // underscores there, without duplicates. A new row needs a unique name in that form.
    INSTANTIATE_TEST_SUITE_P(Cases, TunnelUrl, ::testing::ValuesIn(url_cases),
        [](auto const& info) { return std::string(info.param.name); });

    struct WatchCase {
        std::string_view name;
        bool quic_fail_fast;
        std::vector<std::string_view> lines;
        std::optional<std::size_t> verdict_at; // the line that ends the watch; nullopt: at the end
        bool ok;
        // The address when ok is true, otherwise the error message.
        std::string_view url_or_message;
        // Read according to ok: compared with registered on success and with retry_over_http2 on
        // failure.
        bool registered_or_retry;
    };

    std::vector<WatchCase> const watch_cases = {
        { "url_then_registered", false,
            { "https://a.trycloudflare.com", "noise", "Registered tunnel connection connIndex=0" }, 2, true,
            "https://a.trycloudflare.com", true },
        { "registered_first_waits_for_url", false,
            { "Registered tunnel connection", "x", "| https://b.trycloudflare.com |" }, 2, true,
            "https://b.trycloudflare.com", true },
        { "first_url_stays", false,
            { "https://first.trycloudflare.com", "https://second.trycloudflare.com", "Registered tunnel connection" },
            2, true, "https://first.trycloudflare.com", true },
        { "marker_in_other_case_does_not_count", false,
            { "https://c.trycloudflare.com", "registered TUNNEL connection" }, std::nullopt, true,
            "https://c.trycloudflare.com", false },
        { "exit_without_url", false, { "starting", "failed" }, std::nullopt, false,
            "cloudflared exited before printing a public URL", false },
        { "two_quic_failures_fail_fast", true,
            { "QUIC connection failed", "still here", "Failed to dial a QUIC connection: TIMEOUT" }, 2, false,
            "cloudflared QUIC transport failed repeatedly before registration", true },
        { "quic_failures_only_logged_without_the_flag", false,
            { "quic failed", "quic timeout", "quic no recent network activity" }, std::nullopt, false,
            "cloudflared exited before printing a public URL", false },
        { "one_quic_failure_tolerated", true,
            { "quic failed", "https://d.trycloudflare.com", "Registered tunnel connection" }, 2, true,
            "https://d.trycloudflare.com", true },
    };

    class TunnelWatch : public ::testing::TestWithParam<WatchCase> { };

    TEST_P(TunnelWatch, GivesOneVerdict)
    {
        auto const& c = GetParam();
        TunnelOutputWatch watch(c.quic_fail_fast);
        std::optional<TunnelReadiness> verdict;
        std::size_t at = 0;
        // Feeding stops at the first verdict, so rows may not rely on later lines being read. The
        // increment still runs after the line that decided.
        for (; at < c.lines.size() && !verdict; ++at)
            verdict = watch.feed(c.lines[at]);
        if (c.verdict_at) {
            ASSERT_TRUE(verdict);
            EXPECT_EQ(at - 1, *c.verdict_at);
        } else {
            // finish() stands for the end of the client's output, so it is asked once the lines
            // have run out without a verdict.
            ASSERT_FALSE(verdict);
            verdict = watch.finish();
        }
        EXPECT_EQ(verdict->ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(verdict->url, c.url_or_message);
            EXPECT_EQ(verdict->registered, c.registered_or_retry);
        } else {
            EXPECT_EQ(verdict->message, c.url_or_message);
            EXPECT_EQ(verdict->retry_over_http2, c.registered_or_retry);
        }
    }

    INSTANTIATE_TEST_SUITE_P(Cases, TunnelWatch, ::testing::ValuesIn(watch_cases),
        [](auto const& info) { return std::string(info.param.name); });

    struct SplitCase {
        std::string_view name;
        // One entry per read, so a line, a "\r\n" pair or a UTF-8 sequence can be split between
        // two entries.
        std::vector<std::string_view> chunks;
        std::vector<std::string> lines; // the last one from finish(), when the output ends without "\n"
    };

    // A "\r" is dropped when "\n" follows, even in the next read: "ab", "c\r", "\nd\n" gives "abc"
    // and "d". Bad bytes are replaced one for one, so \xff\xfe becomes two U+FFFD of three bytes
    // each, while \xC3 at the end of a read waits for its \xA9. In these literals a hex escape
    // runs on over following hex digits; the "y" after \xfe ends it, where an "a" would not.
    std::vector<SplitCase> const split_cases = {
        { "crlf_and_lf", { "a\r\nb\n" }, { "a", "b" } },
        { "cr_inside_stays", { "a\rb\n" }, { "a\rb" } },
        { "last_line_without_lf", { "a\nb" }, { "a", "b" } },
        { "empty_line", { "a\n\nb\n" }, { "a", "", "b" } },
        { "split_across_reads", { "ab", "c\r", "\nd\n" }, { "abc", "d" } },
        { "invalid_utf8_replaced_and_goes_on", { "x\xff\xfey\n", "next\n" }, { "x\xEF\xBF\xBD\xEF\xBF\xBDy", "next" } },
        { "split_utf8_sequence_kept", { "\xC3", "\xA9\n" }, { "\xC3\xA9" } },
    };

    class TunnelLines : public ::testing::TestWithParam<SplitCase> { };

    TEST_P(TunnelLines, AreCutAsTheRulesSay)
    {
        auto const& c = GetParam();
        TunnelLineSplitter splitter;
        std::vector<std::string> lines;
        for (auto chunk : c.chunks)
            for (auto& line : splitter.feed(chunk))
                lines.push_back(std::move(line));
        // finish() hands out a last line that had no "\n". After output ending in "\n" it gives
        // nothing, so no empty extra line appears.
        if (auto last = splitter.finish())
            lines.push_back(std::move(*last));
        EXPECT_EQ(lines, c.lines);
    }

    INSTANTIATE_TEST_SUITE_P(Cases, TunnelLines, ::testing::ValuesIn(split_cases),
        [](auto const& info) { return std::string(info.param.name); });

    // This shares the suite name with the class above without a clash, because the parameterised
    // cases are registered under "Cases/TunnelLines".
    TEST(TunnelLines, AnEndlessLineIsCutAndTheNextOneArrives)
    {
        TunnelLineSplitter splitter;
        std::string const flood(tunnel_line_limit * 4, 'z');
        // The line is already four times over the limit, but it is not handed out until its "\n"
        // arrives.
        EXPECT_TRUE(splitter.feed(flood).empty());
        // The second read continues the same line, eight limits long by now. It comes out cut to
        // exactly one limit, the excess is dropped, and the address on the following line arrives
        // whole.
        auto lines = splitter.feed(flood + "\nhttps://e.trycloudflare.com\n");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].size(), tunnel_line_limit);
        EXPECT_EQ(lines[1], "https://e.trycloudflare.com");
    }

    TEST(TunnelDocker, StaleIdsAreHexOfAtMost64AndAtMost32)
    {
        // Two lines to be skipped: one is not hexadecimal, the other is hexadecimal but one
        // character over the 64 allowed.
        std::string listing = "text line\n" + std::string(65, 'a') + "\n";
        // Forty valid ids from "1000abc" to "1039abc", with spaces around them that must be
        // trimmed. The first 32 are kept in listing order, so the last is 1000 + 31, "1031abc".
        for (int i = 0; i < 40; ++i)
            listing += " " + std::to_string(1000 + i) + "abc \n";
        auto ids = stale_container_ids(listing);
        ASSERT_EQ(ids.size(), 32u);
        EXPECT_EQ(ids.front(), "1000abc");
        EXPECT_EQ(ids.back(), "1031abc");
    }

    TEST(TunnelDocker, ImageVariables)
    {
        {
            // A first variable that is set but blank still hides the second one: the result is the
            // default image, not "other/image:1". The braces end these overrides before the next
            // pair sets the same names.
            test::ScopedEnv first("DOVU_MIRROR_CLOUDFLARED_IMAGE", "   ");
            test::ScopedEnv second("PELMOR_MIRROR_CLOUDFLARED_IMAGE", "other/image:1");
            EXPECT_EQ(tunnel_image(), "cloudflare/cloudflared:latest");
        }
        {
            // With the first variable unset the second one counts, trimmed of its spaces.
            test::ScopedEnv first("DOVU_MIRROR_CLOUDFLARED_IMAGE", std::nullopt);
            test::ScopedEnv second("PELMOR_MIRROR_CLOUDFLARED_IMAGE", " other/image:1 ");
            EXPECT_EQ(tunnel_image(), "other/image:1");
        }
    }

    TEST(TunnelCommand, ArgumentsOfBothVariants)
    {
        TunnelSpec host { TunnelSpec::Kind::host_binary, "/x/cloudflared", "", "", true, 8080 };
        EXPECT_EQ(tunnel_command_arguments(host),
            (std::vector<std::string> { "tunnel", "--url", "http://127.0.0.1:8080", "--no-autoupdate" }));
        TunnelSpec docker { TunnelSpec::Kind::docker, "/x/docker", "img", "dovu-mirror-cloudflared-1-2-3", true, 9 };
        EXPECT_EQ(tunnel_command_arguments(docker),
            (std::vector<std::string> { "run", "--rm", "--name", "dovu-mirror-cloudflared-1-2-3", "--label",
                "ver.uzizada.dedora=1", "img", "tunnel", "--url", "http://host.docker.internal:9", "--protocol",
                "http2", "--no-autoupdate" }));
    }

    TEST(TunnelToken, OnlyTokensAsStrongAsGeneratedOnesPass)
    {
        EXPECT_FALSE(token_strong_enough_for_tunnel("abc"));
        // Length alone is not enough: 60 equal characters fail, whereas 43 different ones pass
        // below and 42 do not.
        EXPECT_FALSE(token_strong_enough_for_tunnel(std::string(60, 'a')));
        EXPECT_FALSE(token_strong_enough_for_tunnel("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP")); // 42
        EXPECT_TRUE(token_strong_enough_for_tunnel("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ"));
    }

    // Real child processes: the stand-in client in tests/fixtures prints the real client's lines.
    struct TunnelProcesses : ::testing::Test {
        // Members are initialised in the order they are declared, and log is built from dir and
        // log_env from log, so these must keep their order.
        test::TempDir dir;
        std::filesystem::path log = dir / "runs.log";
        // Empty until use() has built the directory that PATH is to name.
        std::optional<test::ScopedEnv> path;
        test::ScopedEnv log_env { "FAKE_TUNNEL_LOG", log.string() };
        test::ScopedEnv no_pelmor { "PELMOR_CLOUDFLARED_PATH", std::nullopt };
        test::ScopedEnv no_dovu { "DOVU_CLOUDFLARED_PATH", std::nullopt };
        test::ScopedEnv no_program_files { "ProgramFiles", std::nullopt };

        // PATH holds only the named stand-ins and the system tools the scripts use.
        void use(std::initializer_list<char const*> programs)
        {
            // Call this once per test with the same name: create_symlink throws when the link
            // already exists.
            auto bin = dir / "bin";
            std::filesystem::create_directories(bin);
            for (auto name : programs)
                std::filesystem::create_symlink(test::fixtures_dir() / "fake-cloudflared" / name, bin / name);
            path.emplace("PATH", bin.string() + ":/usr/bin:/bin");
        }

        Result<std::shared_ptr<MirrorTunnel>> start(
            TunnelTimings timings = { std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(8) })
        {
            // The adapter is a coroutine, so it runs on the runtime's executor while the test
            // thread blocks in get(), which also rethrows an exception that escaped it. The port
            // 4321 turns up again in the command line that the ready test expects.
            auto future = boost::asio::co_spawn(
                runtime_executor(), start_tunnel_adapter(4321, timings), boost::asio::use_future);
            return future.get();
        }
    };

    TEST_F(TunnelProcesses, NeitherProgramGivesTheInstallHint)
    {
        use({});
        auto started = start();
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().message.starts_with("cloudflared not found on PATH and Docker CLI is unavailable"))
            << started.error().message;
    }

    TEST_F(TunnelProcesses, ConfiguredPathWinsOverTheSecondVariable)
    {
        use({});
        // The first variable names a file that does not exist and the second a usable script.
        // Nothing is chosen, so a wrong first path is an answer in itself and the search does not
        // move on. The locals end before the fixture's members, so the overrides of the same names
        // are undone in reverse order.
        test::ScopedEnv first("PELMOR_CLOUDFLARED_PATH", (dir / "missing").string());
        test::ScopedEnv second("DOVU_CLOUDFLARED_PATH", (test::fixtures_dir() / "fake-cloudflared" / "cloudflared").string());
        EXPECT_FALSE(choose_tunnel_program(1));
    }

    TEST_F(TunnelProcesses, ReadyClientGivesTheUrlAndStops)
    {
        use({ "cloudflared" });
        // Set before start(), because a child process gets its environment when it is launched.
        test::ScopedEnv scenario("FAKE_TUNNEL_SCENARIO", "ready");
        auto started = start();
        ASSERT_TRUE(started) << started.error().message;
        auto tunnel = *started;
        EXPECT_EQ(tunnel->public_base_url, "https://quiet-river-bench.trycloudflare.com");
        EXPECT_EQ(tunnel->adapter_kind, "host_binary");
        EXPECT_EQ(test::read_file(log), "cloudflared tunnel --url http://127.0.0.1:4321 --no-autoupdate\n");
        EXPECT_FALSE(tunnel->poll());
        tunnel->stop();
        auto exit = tunnel->poll();
        ASSERT_TRUE(exit);
        // An exit counts as seen with either a status or a poll error; the test asks for one of
        // the two.
        EXPECT_TRUE(exit->status || exit->poll_error);
        EXPECT_TRUE(test::eventually([] { return test::child_process_count() == 0; }));
    }

    TEST_F(TunnelProcesses, PollSeesAClientThatDied)
    {
        use({ "cloudflared" });
        test::ScopedEnv scenario("FAKE_TUNNEL_SCENARIO", "ready");
        auto pid_file = dir / "pid";
        test::ScopedEnv pid_env("FAKE_TUNNEL_PID", pid_file.string());
        auto started = start();
        ASSERT_TRUE(started) << started.error().message;
        auto tunnel = *started;
        // Killed from outside, by its own process id.
        ASSERT_TRUE(test::eventually([&] { return !test::read_file(pid_file).empty(); }));
        // stoi stops at the first character that is not a digit, so a line end after the number
        // does no harm.
        auto pid = std::stoi(test::read_file(pid_file));
        ASSERT_EQ(std::system(("kill -KILL " + std::to_string(pid)).c_str()), 0);
        // The kill takes effect on its own time, so the exit is waited for. The two polls after it
        // show that the exit is kept: asking again gives the same status.
        EXPECT_TRUE(test::eventually([&] { return tunnel->poll().has_value(); }));
        auto first = tunnel->poll();
        auto second = tunnel->poll();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->status, second->status);
        tunnel->stop();
    }

    // Floods of output on both pipes, a line longer than any buffer and bytes that are not
    // UTF-8 do not stop the pump from finding the address; after readiness the output is
    // still drained, so the client's writes never block.
    TEST_F(TunnelProcesses, FloodAndBadBytesNeverStallThePump)
    {
        use({ "cloudflared" });
        test::ScopedEnv scenario("FAKE_TUNNEL_SCENARIO", "flood");
        auto drained = dir / "drained";
        test::ScopedEnv marker("FAKE_TUNNEL_DRAINED", drained.string());
        auto started = start();
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ((*started)->public_base_url, "https://quiet-river-bench.trycloudflare.com");
        // Waited for after start() has returned, so it covers the time after readiness. stop()
        // must come later, or it would end the script before it could leave this file.
        EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(drained); }));
        (*started)->stop();
    }

    struct FailureCase {
        std::string_view scenario;
        std::string_view error;
    };

    // In the first row the address was printed but the registration was not: the watch accepts
    // such output at its end, start() does not. The "1s" in the last message is the timeout that
    // the test below passes in.
    constexpr FailureCase failure_cases[] = {
        { "url_then_exit", "cloudflared printed URL but never 'Registered tunnel connection'" },
        { "exit_at_once", "cloudflared exited before printing a public URL" },
        { "hang", "cloudflared did not become ready within 1s" },
    };

    TEST_F(TunnelProcesses, FailuresLeaveNoChildRunning)
    {
        use({ "cloudflared" });
        for (auto const& c : failure_cases) {
            test::ScopedEnv scenario("FAKE_TUNNEL_SCENARIO", std::string(c.scenario));
            // One second in the first two places keeps the hanging client from holding up the test
            // for the default twenty.
            auto started = start({ std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(8) });
            ASSERT_FALSE(started) << c.scenario;
            EXPECT_EQ(started.error().message, c.error);
            // Checked within the loop, so a child left by one scenario is reported under its own
            // name and not counted against the next.
            EXPECT_TRUE(test::eventually([] { return test::child_process_count() == 0; })) << c.scenario;
        }
    }

    // No local client: Docker runs the image; the first attempt's QUIC keeps failing, so the
    // second asks for HTTP/2 under the same container name, and the stale containers of
    // earlier runs (valid ids only) are removed first.
    TEST_F(TunnelProcesses, DockerRetriesOverHttp2)
    {
        use({ "docker" });
        auto started = start();
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ((*started)->public_base_url, "https://calm-lake-tower.trycloudflare.com");
        EXPECT_EQ((*started)->adapter_kind, "docker");
        auto runs = test::read_file(log);
        EXPECT_NE(runs.find("docker info --format {{.ServerVersion}}\n"), std::string::npos) << runs;
        EXPECT_NE(runs.find("docker ps --all --quiet --filter name=dovu-mirror-cloudflared-\n"), std::string::npos);
        EXPECT_NE(runs.find("docker rm --force abc123 0123456789abcdef\n"), std::string::npos) << runs;
        auto first = runs.find("docker run --rm --name dovu-mirror-cloudflared-");
        // The position of the first HTTP/2 request in the log. Searching backwards from it for
        // "docker run" below finds the start of that same command.
        auto second = runs.find("--protocol http2");
        ASSERT_NE(first, std::string::npos);
        ASSERT_NE(second, std::string::npos);
        auto name_of = [&](std::size_t at) {
            // Skips the seven characters of "--name " and takes the text up to the next space. The
            // local start hides the fixture's start() within this lambda.
            auto start = runs.find("--name ", at) + 7;
            return runs.substr(start, runs.find(' ', start) - start);
        };
        EXPECT_EQ(name_of(first), name_of(runs.rfind("docker run", second)));
        (*started)->stop();
        // The log is read again because runs was taken before stop(). The removal by name is a
        // different line from the earlier one, which listed the stale ids.
        EXPECT_NE(test::read_file(log).find("docker rm --force " + name_of(first)), std::string::npos);
    }

    TEST_F(TunnelProcesses, DockerDaemonDown)
    {
        use({ "docker" });
        // The Docker program is found here but its daemon does not answer, so the message must
        // name the daemon, unlike the one for a missing CLI in the first process test.
        test::ScopedEnv down("FAKE_DOCKER_DAEMON", "down");
        auto started = start();
        ASSERT_FALSE(started);
        EXPECT_TRUE(
            started.error().message.starts_with("cloudflared not found on PATH and Docker daemon is unavailable"));
    }

} // namespace
} // namespace pelmor
