#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::test {

// A fresh directory for one test, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& child) const { return m_path / child; }

private:
    std::filesystem::path m_path;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value on exit.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Reads a whole file; an empty string when it cannot be read.
std::string read_file(std::filesystem::path const& path);

// Writes a whole file, creating missing parent folders.
void write_file(std::filesystem::path const& path, std::string const& content);

// The bytes in standard base64 with padding.
std::string base64(std::string_view bytes);

// The folder of small fixtures and fake peers (tests/fixtures).
std::filesystem::path fixtures_dir();

// The fake agent tool among the fixtures (tests/fixtures/fake-agent-tool/pelmor).
std::filesystem::path fake_agent_tool();

// Puts a stand-in for the agent tool named "pelmor" in `bin_dir`: it answers --version with
// "pelmor 0.9.0" and otherwise runs the SDK test peer playing `scenario`. Returns the PATH with
// `bin_dir` in front.
std::string install_sdk_peer_tool(std::filesystem::path const& bin_dir, std::string const& scenario);

// Polls `check` until it holds or `timeout` has passed; its last answer.
bool eventually(std::function<bool()> const& check, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// How many children of this test process are alive (zombies not counted).
std::size_t child_process_count();

} // namespace pelmor::test
