#include "support/keyring_session.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmor::test {

namespace fs = std::filesystem;

// The keychain scenarios run in a child of this test binary inside its own session bus
// with an unlocked gnome-keyring; the outer test starts that child and checks its exit.
bool inside_keyring_session()
{
    return std::getenv("PELMOR_TEST_KEYRING_SESSION") != nullptr;
}

// `keyring_command` starts the Secret Service on the new bus (or nothing); unless `exec_test`
// is false (then the command runs the test, "$0" "$1", itself) the test follows it.
void run_inside_session(std::string const& keyring_command, bool exec_test, std::string const& bus_config)
{
    TempDir home;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string script = exec_test ? keyring_command + " && exec \"$0\" \"$1\"" : keyring_command;
    std::string config_option;
    if (!bus_config.empty()) {
        test::write_file(home / "bus.conf", bus_config);
        config_option = "--config-file=" + (home / "bus.conf").string();
    }
    // Resolved here: inside the child's shell /proc/self/exe would name the shell.
    auto const self = fs::read_symlink("/proc/self/exe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("PELMOR_TEST_KEYRING_SESSION", "1", 1);
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        ::unsetenv("DISPLAY");
        if (config_option.empty())
            ::execlp("timeout", "timeout", "120", "dbus-run-session", "--", "sh", "-c", script.c_str(), self.c_str(),
                filter.c_str(), static_cast<char*>(nullptr));
        else
            ::execlp("timeout", "timeout", "120", "dbus-run-session", config_option.c_str(), "--", "sh", "-c",
                script.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "keyring session child did not exit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario failed inside the keyring session (output above)";
}

void run_inside_keyring_session()
{
    // The daemon outlives the bus, so the session script ends it itself.
    run_inside_session("printf pw > \"$HOME/pw\"; "
                       "gnome-keyring-daemon --foreground --unlock --components=secrets < \"$HOME/pw\" "
                       ">/dev/null 2>&1 & keyring=$!; "
                       "for i in $(seq 1 100); do "
                       "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
                       "| grep -q 'boolean true' && break; sleep 0.05; done; "
                       "\"$0\" \"$1\"; status=$?; kill $keyring; exit $status",
        /*exec_test=*/false);
}

} // namespace pelmor::test
