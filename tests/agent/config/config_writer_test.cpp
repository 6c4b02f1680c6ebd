#include "agent/config/config_writer.hpp"

#include "agent/config/detail/config_writer_hook.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::read_file;
    using test::TempDir;
    using test::write_file;

    std::optional<toml::table> parsed_config(std::string const& text)
    {
        try {
            return toml::parse(text);
        } catch (std::exception const&) {
            return std::nullopt;
        }
    }

    unsigned file_mode(fs::path const& path)
    {
        struct stat info { };
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    Result<ConfigWritten> set_key(fs::path const& path, std::string section, std::string key, std::string value)
    {
        ConfigKeyEdit const edits[] = { { std::move(section), std::move(key), std::move(value) } };
        return set_config_keys(path, edits);
    }

    TEST(ConfigWriter, EightThreadsEditingDifferentKeysLoseNone)
    {
        TempDir dir;
        auto const path = dir / "agent-home" / "config.toml";
        std::string const head = "# the user's own notes\nmodel = \"m\"\n\n[ui]\ntheme = \"dark\"\n";
        write_file(path, head);
        constexpr int threads = 8;
        constexpr int rounds = 25;
        std::atomic<int> failures { 0 };
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int n = 1; n <= rounds; ++n) {
                    // Half of them in a table of their own, half among the root keys.
                    auto written = t % 2 == 0 ? set_key(path, fmt::format("worker{}", t), "n", std::to_string(n))
                                              : set_key(path, "", fmt::format("worker{}_n", t), std::to_string(n));
                    if (!written)
                        ++failures;
                }
            });
        }
        for (auto& worker : workers)
            worker.join();
        EXPECT_EQ(failures.load(), 0);

        auto text = read_file(path);
        EXPECT_TRUE(text.starts_with("# the user's own notes\n")) << text;
        auto config = parsed_config(text);
        ASSERT_TRUE(config) << text;
        EXPECT_EQ((*config)["model"].value<std::string>(), "m");
        EXPECT_EQ((*config)["ui"]["theme"].value<std::string>(), "dark");
        for (int t = 0; t < threads; ++t) {
            auto value = t % 2 == 0 ? (*config)[fmt::format("worker{}", t)]["n"].value<int>()
                                    : (*config)[fmt::format("worker{}_n", t)].value<int>();
            EXPECT_EQ(value, rounds) << "worker " << t << "\n" << text;
        }
        EXPECT_FALSE(fs::exists(dir / "agent-home" / "config.toml.tmp"));
    }

    // The forked writer reports each finished write through a pipe and goes on until killed.
    pid_t fork_counting_writer(fs::path const& path, int report_fd)
    {
        pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        for (long n = 1;; ++n) {
            if (!set_key(path, "", "counter", std::to_string(n)))
                ::_exit(2);
            char byte = 'w';
            (void)!::write(report_fd, &byte, 1);
        }
    }

    TEST(ConfigWriter, WriterKilledAtARandomMomentLeavesTheOldOrTheNewFile)
    {
        TempDir dir;
        auto const path = dir / "config.toml";
        // A long file makes each write long enough for a kill to land inside one.
        std::string base = "counter = 0\n\n[ui]\nyolo = false\n";
        for (int i = 0; i < 4000; ++i)
            base += fmt::format("# padding line {} {}\n", i, std::string(100, 'p'));
        base += "[memory]\nenabled = true\n";
        write_file(path, base);

        std::random_device seed_source;
        auto const seed = seed_source();
        SCOPED_TRACE(fmt::format("seed {}", seed));
        std::mt19937 random(seed);
        for (int round = 0; round < 6; ++round) {
            int report[2];
            ASSERT_EQ(::pipe(report), 0);
            auto pid = fork_counting_writer(path, report[1]);
            ASSERT_GT(pid, 0);
            ::close(report[1]);
            // A moment anywhere in one write: the child's time for a write is measured on two,
            // the kill falls at a random point of the next.
            char byte;
            ASSERT_EQ(::read(report[0], &byte, 1), 1);
            auto const started = std::chrono::steady_clock::now();
            ASSERT_EQ(::read(report[0], &byte, 1), 1);
            auto const cycle
                = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<long>(0, cycle.count())(random)));
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            ::close(report[0]);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

            // Whole and exactly one of the writer's texts: the base with one counter value.
            auto text = read_file(path);
            auto config = parsed_config(text);
            ASSERT_TRUE(config) << "round " << round;
            auto counter = (*config)["counter"].value<long>();
            ASSERT_TRUE(counter);
            EXPECT_GE(*counter, 1);
            EXPECT_EQ(text, toml_set_root_key(base, "counter", std::to_string(*counter))) << "round " << round;
        }
        // The dead writers' lock went with them: the next edit gets in.
        ASSERT_TRUE(set_key(path, "ui", "yolo", "true"));
        EXPECT_EQ((*parsed_config(read_file(path)))["ui"]["yolo"].value<bool>(), true);
        EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));
    }

    // The forked writer reports that its temporary file is complete, then waits to be killed.
    int config_hook_report_fd = -1;

    void report_and_wait_for_kill(fs::path const&)
    {
        char ready = 'T';
        (void)!::write(config_hook_report_fd, &ready, 1);
        for (;;)
            ::pause();
    }

    TEST(ConfigWriter, WriterKilledBeforeTheRenameLeavesTheOldFileWhole)
    {
        TempDir dir;
        auto const path = dir / "config.toml";
        std::string const old_text = "# mine\n[ui]\nyolo = false\n";
        write_file(path, old_text);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            config_hook_report_fd = report[1];
            detail::set_config_before_rename_hook(&report_and_wait_for_kill);
            (void)set_key(path, "ui", "yolo", "true");
            ::_exit(3);
        }
        ::close(report[1]);
        char ready = 0;
        ASSERT_EQ(::read(report[0], &ready, 1), 1);
        ::close(report[0]);
        EXPECT_EQ(read_file(dir / "config.toml.tmp"), "# mine\n[ui]\nyolo = true\n");
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        EXPECT_EQ(read_file(path), old_text);
        // The dead writer's locks went with it; its leftover is replaced by the next write.
        ASSERT_TRUE(set_key(path, "ui", "theme", "1"));
        EXPECT_EQ(read_file(path), "# mine\n[ui]\nyolo = false\ntheme = 1\n");
        EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));
    }

    // Files as users and other tools leave them: an edit either changes its one line and keeps
    // every other byte, or is refused and leaves the file as it was.
    TEST(ConfigWriter, AwkwardFilesKeepTheirUntouchedLines)
    {
        struct Case {
            char const* name;
            std::string text;
            ConfigKeyEdit edit;
            std::optional<std::string> expected; // nullopt: refused
        };
        ConfigKeyEdit const yolo { "ui", "yolo", "true" };
        Case const cases[] = {
            { "crlf", "a = 1\r\n[ui]\r\nyolo = false\r\ntheme = \"x\"\r\n", yolo,
                "a = 1\r\n[ui]\r\nyolo = true\r\ntheme = \"x\"\r\n" },
            { "crlf_insert", "[ui]\r\ntheme = \"x\"\r\n", yolo, "[ui]\r\ntheme = \"x\"\r\nyolo = true\n" },
            { "bom", "\xEF\xBB\xBF[ui]\nyolo = false\n", yolo, "\xEF\xBB\xBF[ui]\nyolo = true\n" },
            { "bom_root_key", "\xEF\xBB\xBF[ui]\nx = 1\n", { "", "workflows_enabled", "true" },
                "\xEF\xBB\xBFworkflows_enabled = true\n[ui]\nx = 1\n" },
            { "comments", "# head\n[ui] # the ui\n# about yolo\nyolo = false # old\n\n# tail\n[other]\n", yolo,
                "# head\n[ui] # the ui\n# about yolo\nyolo = true\n\n# tail\n[other]\n" },
            { "multiline_string_before_key", "[ui]\nnote = '''\n[x]\nline\n'''\nyolo = false\n", yolo, std::nullopt },
            { "multiline_string_holding_the_key", "[a]\ns = \"\"\"\n[ui]\nyolo = false\n\"\"\"\n", yolo, std::nullopt },
            { "multiline_string_elsewhere", "[a]\ns = \"\"\"\nyolo = 1\n\"\"\"\n[ui]\nyolo = false\n", yolo,
                "[a]\ns = \"\"\"\nyolo = 1\n\"\"\"\n[ui]\nyolo = true\n" },
            { "multiline_array", "[ui]\nlist = [\n  1,\n  2,\n]\nyolo = false\n", yolo,
                "[ui]\nlist = [\n  1,\n  2,\n]\nyolo = true\n" },
            { "multiline_array_of_arrays", "[ui]\nlist = [\n  [1, 2],\n]\n", yolo, std::nullopt },
            { "inline_table_is_the_section", "ui = { yolo = false }\n", yolo, std::nullopt },
            { "inline_table_beside", "[ui]\ncolors = { a = 1, b = \"=\" }\nyolo = false\n", yolo,
                "[ui]\ncolors = { a = 1, b = \"=\" }\nyolo = true\n" },
            { "array_of_tables", "[[hooks]]\nrun = \"a\"\n[[hooks]]\nrun = \"b\"\n[ui]\nyolo = false\n", yolo,
                "[[hooks]]\nrun = \"a\"\n[[hooks]]\nrun = \"b\"\n[ui]\nyolo = true\n" },
            // Not TOML already (a table defined twice): the line edit goes ahead in the first.
            { "repeated_table", "[ui]\nx = 1\n[b]\n[ui]\ny = 2\n", yolo,
                "[ui]\nx = 1\nyolo = true\n[b]\n[ui]\ny = 2\n" },
            { "quoted_key", "[ui]\n\"yolo\" = false\n'theme' = 1\n", yolo, "[ui]\nyolo = true\n'theme' = 1\n" },
            { "quoted_dotted_key", "[ui]\n\"a.b\" = 1\n", yolo, "[ui]\n\"a.b\" = 1\nyolo = true\n" },
            { "quoted_table_name", "[ \"ui\" ]\nx = 1\n", yolo, std::nullopt },
            // U+007F is not allowed raw in TOML: the file does not read, the edit still keeps it.
            { "raw_delete_character", "# note \x7f\n[ui]\nyolo = false\n", yolo, "# note \x7f\n[ui]\nyolo = true\n" },
            { "delete_character_written", "[ui]\n", { "ui", "note", quote_toml_string("a\x7f\"b\n") },
                "[ui]\nnote = \"a\\u007f\\\"b\\n\"\n" },
            { "nan_elsewhere", "[ui]\nf = nan\nyolo = false\n", yolo, "[ui]\nf = nan\nyolo = true\n" },
            { "removal", "[models]\nweb_search = \"m\"\nx = 1\n\n[ui]\nweb_search = 2\n",
                { "models", "web_search", {} }, "[models]\nx = 1\n\n[ui]\nweb_search = 2\n" },
            { "removal_inside_string", "[models]\ns = '''\nweb_search = 1\n'''\n", { "models", "web_search", {} },
                std::nullopt },
        };
        for (auto const& c : cases) {
            TempDir dir;
            auto const path = dir / "config.toml";
            write_file(path, c.text);
            ConfigKeyEdit const edits[] = { c.edit };
            auto written = set_config_keys(path, edits);
            if (!c.expected) {
                ASSERT_FALSE(written) << c.name;
                EXPECT_EQ(written.error().code, Errc::unsupported) << c.name;
                EXPECT_EQ(written.error().message,
                    fmt::format("config.toml: `{}.{}` cannot be {} by a line edit in this file; it is left as it is",
                        c.edit.section, c.edit.key, c.edit.value ? "set" : "removed"))
                    << c.name;
                EXPECT_EQ(read_file(path), c.text) << c.name;
                EXPECT_FALSE(fs::exists(dir / "config.toml.tmp")) << c.name;
                continue;
            }
            ASSERT_TRUE(written) << c.name << ": " << written.error().message;
            EXPECT_EQ(read_file(path), *c.expected) << c.name;
            EXPECT_EQ(written->text, *c.expected) << c.name;
            if (parsed_config(c.text))
                EXPECT_TRUE(parsed_config(*c.expected)) << c.name;
        }
    }

    TEST(ConfigWriter, FilesItCannotReadAreNeverTakenForEmpty)
    {
        struct Case {
            char const* name;
            std::function<void(fs::path const&)> make;
            std::string message_end;
        };
        Case const cases[] = {
            { "not_utf8", [](fs::path const& p) { write_file(p, "[ui]\nname = \"caf\xe9\"\n"); },
                " is not UTF-8 text; it is left as it is" },
            { "folder", [](fs::path const& p) { fs::create_directories(p); }, ": not a regular file" },
            { "fifo", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file" },
        };
        for (auto const& c : cases) {
            TempDir dir;
            auto const path = dir / "config.toml";
            c.make(path);
            auto before = fs::is_regular_file(path) ? read_file(path) : std::string();
            auto written = set_key(path, "ui", "yolo", "true");
            ASSERT_FALSE(written) << c.name;
            EXPECT_EQ(written.error().message, "read config: " + path.string() + c.message_end) << c.name;
            EXPECT_EQ(fs::is_regular_file(path) ? read_file(path) : std::string(), before) << c.name;
            EXPECT_FALSE(fs::exists(dir / "config.toml.tmp")) << c.name;
        }

        // Only a missing file is empty text: it is created, its folder too.
        TempDir dir;
        auto const path = dir / "agent-home" / "config.toml";
        ASSERT_TRUE(set_key(path, "ui", "yolo", "true"));
        EXPECT_EQ(read_file(path), "[ui]\nyolo = true\n");
    }

    TEST(ConfigWriter, ModeIsKeptAndKeysMakeTheFileOwnerOnly)
    {
        TempDir dir;
        auto const path = dir / "config.toml";
        write_file(path, "[ui]\nyolo = false\n");
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        ASSERT_TRUE(set_key(path, "ui", "yolo", "true"));
        EXPECT_EQ(file_mode(path), 0640u);

        // A key arrives: group and others lose their access.
        ASSERT_TRUE(set_key(path, "model.relay", "api_key", quote_toml_string("sk-1")));
        EXPECT_EQ(file_mode(path), 0600u);

        // A key in an inline table counts as well, also in a new file.
        auto const fresh = dir / "other" / "config.toml";
        ASSERT_TRUE(set_key(fresh, "mcp_servers.gh", "env", "{ GITHUB_TOKEN = \"t\" }"));
        EXPECT_EQ(file_mode(fresh), 0600u);

        // A new file without keys gets the platform default; the option forces owner-only.
        auto const mask = ::umask(0);
        ::umask(mask);
        auto const plain = dir / "plain" / "config.toml";
        ASSERT_TRUE(set_key(plain, "", "max_tokens", "10"));
        EXPECT_EQ(file_mode(plain), 0666u & ~static_cast<unsigned>(mask));
        auto const forced = dir / "forced" / "config.toml";
        ConfigKeyEdit const edits[] = { { "", "a", "1" } };
        ASSERT_TRUE(set_config_keys(forced, edits, { .holds_keys = true }));
        EXPECT_EQ(file_mode(forced), 0600u);
    }

    TEST(ConfigWriter, ALinkIsWrittenThrough)
    {
        TempDir dir;
        write_file(dir / "dotfiles" / "config.toml", "[ui]\nyolo = false\n");
        fs::create_directories(dir / "home");
        fs::create_symlink(dir / "dotfiles" / "config.toml", dir / "home" / "config.toml");
        ASSERT_TRUE(set_key(dir / "home" / "config.toml", "ui", "yolo", "true"));
        EXPECT_TRUE(fs::is_symlink(dir / "home" / "config.toml"));
        EXPECT_EQ(read_file(dir / "dotfiles" / "config.toml"), "[ui]\nyolo = true\n");
    }

    // Several keys go in one turn or not at all, and a refusal names the key that cannot be set.
    TEST(ConfigWriter, SeveralKeysAreWrittenTogetherOrNotAtAll)
    {
        TempDir dir;
        auto const path = dir / "config.toml";
        std::string const text = "[a]\nx = 1\n[b]\ns = \'\'\'\n[ui]\nyolo = 1\n\'\'\'\n";
        write_file(path, text);
        ConfigKeyEdit const edits[] = { { "a", "x", "2" }, { "ui", "yolo", "true" }, { "a", "y", "3" } };
        auto refused = set_config_keys(path, edits);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
            "config.toml: `ui.yolo` cannot be set by a line edit in this file; it is left as it is");
        EXPECT_EQ(read_file(path), text);

        ConfigKeyEdit const fine[] = { { "a", "x", "2" }, { "a", "y", "3" }, { "a", "x", std::nullopt } };
        auto written = set_config_keys(path, fine);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(read_file(path), "[a]\ny = 3\n[b]\ns = \'\'\'\n[ui]\nyolo = 1\n\'\'\'\n");
    }

    // The writer keeps its reading of the text it last wrote for the next edit's check; a file
    // changed by someone else in between is checked as it now is (a value changed in place,
    // same size: a check against the old reading would refuse the edit).
    TEST(ConfigWriter, AFileChangedByAnotherWriterIsCheckedAsItNowIs)
    {
        TempDir dir;
        auto const path = dir / "config.toml";
        write_file(path, "[ui]\nyolo = false\n[b]\nnote = \"x\"\n");
        ASSERT_TRUE(set_key(path, "ui", "yolo", "true"));
        ASSERT_TRUE(set_key(path, "ui", "yolo", "false"));
        // Another editor turns the [ui] table into the inside of a multi-line string.
        std::string const changed = "s = '''\n[ui]\nyolo = false\n'''\n[b]\nnote = \"x\"\n";
        write_file(path, changed);
        auto refused = set_key(path, "ui", "yolo", "true");
        ASSERT_FALSE(refused);
        EXPECT_EQ(read_file(path), changed);
        // The writer's text again, then a key added by the other editor: kept, and the edit made.
        write_file(path, "[ui]\nyolo = false\n[b]\nnote = \"x\"\n");
        ASSERT_TRUE(set_key(path, "ui", "yolo", "true"));
        write_file(path, "[ui]\nyolo = true\n[b]\nnote = \"y\"\n");
        auto written = set_key(path, "ui", "yolo", "false");
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(read_file(path), "[ui]\nyolo = false\n[b]\nnote = \"y\"\n");
    }

    // Changes larger than a key line hand over a whole text and say what it changes; the
    // check holds them to exactly that.
    TEST(ConfigWriter, TextEditsAreHeldToWhatTheyPromise)
    {
        TempDir dir;
        auto const path = dir / "config.toml";
        std::string const start = "[models]\ndefault = \"relay\"\n";
        write_file(path, start);
        auto add_table = [](std::string promised) {
            return [promised](std::string_view current) -> Result<ConfigTextEdit> {
                return ConfigTextEdit { std::string(current) + "\n[model.relay]\nbase_url = \"https://r/v1\"\n",
                    { { { "model", "relay" }, promised } } };
            };
        };
        auto refused = edit_config_file(path, add_table("{ base_url = \"https://other/v1\" }"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, Errc::unsupported);
        EXPECT_EQ(refused.error().message,
            "config.toml: `model.relay` cannot be changed by a line edit in this file; it is left as it is");
        EXPECT_EQ(read_file(path), start);

        auto added = edit_config_file(path, add_table("{ base_url = \"https://r/v1\" }"));
        ASSERT_TRUE(added) << added.error().message;
        EXPECT_TRUE(added->changed);
        EXPECT_EQ(read_file(path), start + "\n[model.relay]\nbase_url = \"https://r/v1\"\n");

        // An edit that changes nothing leaves the file alone; an editor's own error ends the turn.
        auto same = edit_config_file(path, [](std::string_view current) -> Result<ConfigTextEdit> {
            return ConfigTextEdit { std::string(current), {} };
        });
        ASSERT_TRUE(same);
        EXPECT_FALSE(same->changed);
        auto failed = edit_config_file(path, [](std::string_view) -> Result<ConfigTextEdit> {
            return fail(Errc::invalid_argument, "no such provider");
        });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "no such provider");
    }

    // An edit larger than the writer reads back is never written: the file would be refused by
    // every later read and edit.
    TEST(ConfigWriter, AnEditTooLargeToReadBackIsRefused)
    {
        TempDir dir;
        auto const path = dir / "config.toml";
        std::string const start = "[models]\ndefault = \"relay\"\n";
        write_file(path, start);
        auto huge = edit_config_file(path, [](std::string_view current) -> Result<ConfigTextEdit> {
            return ConfigTextEdit { std::string(current) + "# " + std::string(16u << 20, 'x') + "\n", {} };
        });
        ASSERT_FALSE(huge);
        EXPECT_EQ(huge.error().message,
            "write config: the edited text is larger than 16777216 bytes; the file is left as it is");
        EXPECT_EQ(read_file(path), start);
        EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));
        ASSERT_TRUE(set_key(path, "models", "max_retries", "12"));
    }

} // namespace
} // namespace pelmor
