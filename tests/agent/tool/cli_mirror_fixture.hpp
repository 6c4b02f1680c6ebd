#pragma once

#include "platform/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace pelmor::test {

// A loopback HTTPS mirror (tests/fixtures/cli-mirror/server.mjs) with its own certificate
// authority, made by openssl when the mirror starts. Files are served from `files()`; a file
// "<name>.fault.json" beside one makes that path misbehave (see the server's header).
class CliMirror {
public:
    explicit CliMirror(std::filesystem::path root)
        : m_root(std::move(root))
        , m_child(platform::spawn_child({ .program = "node",
              .args = { (fixtures_dir() / "cli-mirror" / "server.mjs").string(), m_root.string() } }))
    {
        if (!m_child)
            return;
        auto line = m_child->read_stdout_line(std::chrono::seconds(30)).text;
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object()) {
            m_port = parsed["port"].get<int>();
            m_ca = parsed["ca"].get<std::string>();
        }
    }

    [[nodiscard]] bool running() const { return m_port > 0; }
    [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    [[nodiscard]] std::string base(std::string const& name) const { return origin() + "/" + name + "/cli"; }
    [[nodiscard]] std::filesystem::path files() const { return m_root / "files"; }
    [[nodiscard]] std::string const& ca_file() const { return m_ca; }
    [[nodiscard]] int port() const { return m_port; }

    void put(std::string const& path, std::string const& body) { write_file(files() / path, body); }
    void fault(std::string const& path, nlohmann::json const& how) { write_file(files() / (path + ".fault.json"), how.dump()); }

    // The paths requested so far, in order.
    [[nodiscard]] std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        auto text = read_file(m_root / "requests.log");
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            out.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

private:
    std::filesystem::path m_root;
    Result<platform::Child> m_child;
    int m_port { 0 };
    std::string m_ca;
};

// A stand-in release of the agent tool: a script of more than 1024 bytes that runs the fake
// agent tool and answers --version with "pelmor <version>".
inline std::string fake_tool_release(std::string const& version)
{
    std::string script = "#!/bin/sh\n";
    for (int i = 0; i < 24; ++i)
        script += "# padding so the release is as large as a real executable must at least be ....\n";
    script += "FAKE_AGENT_VERSION='" + version + "' exec node '" + fake_agent_tool().string()
        + "' \"$@\"\n";
    return script;
}

} // namespace pelmor::test
