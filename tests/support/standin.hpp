#pragma once

#include "platform/process.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace pelmor::test {

// One run of the loopback stand-ins (tests/fixtures/standins/server.mjs) as a real child:
// HTTPS and WSS on 127.0.0.1 with a certificate authority made for this run, the named
// service modules behind them, a request recorder and faults on cue. The child ends with the
// object (its temporary certificate folder with it).
class Standin {
public:
    explicit Standin(std::vector<std::string> services);
    ~Standin();
    Standin(Standin const&) = delete;
    Standin& operator=(Standin const&) = delete;

    [[nodiscard]] bool running() const { return m_port > 0; }
    [[nodiscard]] int port() const { return m_port; }
    // https://127.0.0.1:<port>
    [[nodiscard]] std::string origin() const;
    // wss://127.0.0.1:<port>
    [[nodiscard]] std::string ws_origin() const;
    // The run's CA certificate (PEM): what a client must trust to reach the stand-in.
    [[nodiscard]] std::filesystem::path const& ca_file() const { return m_ca; }
    // A port that accepts connections and never answers.
    [[nodiscard]] int silent_port() const { return m_silent_port; }
    // An HTTP proxy port whose every CONNECT reaches the stand-in: for a client that must name
    // a host (code-host.test is in the certificate and in no DNS), through HTTPS_PROXY.
    [[nodiscard]] int tunnel_port() const { return m_tunnel_port; }

    // The requests recorded so far (see the server's header for the fields).
    [[nodiscard]] nlohmann::json requests() const;
    // Queues a fault: {"path": "/prefix", "kind": "status", "status": 503, "times": 1 …};
    // false when the stand-in did not take it.
    [[nodiscard]] bool fault(nlohmann::json const& how) const;
    [[nodiscard]] nlohmann::json stats() const;
    [[nodiscard]] bool reset() const;

private:
    [[nodiscard]] nlohmann::json control(
        std::string const& method, std::string const& path, std::string const& body) const;

    Result<platform::Child> m_child;
    int m_port { 0 };
    int m_silent_port { 0 };
    int m_tunnel_port { 0 };
    std::filesystem::path m_ca;
};

} // namespace pelmor::test
