#include "support/standin.hpp"

#include "foundation/http/http_client.hpp"
#include "support/test_support.hpp"

namespace pelmor::test {

namespace {

    std::vector<std::string> standin_args(std::vector<std::string> services)
    {
        services.insert(services.begin(), (fixtures_dir() / "standins" / "server.mjs").string());
        return services;
    }

} // namespace

Standin::Standin(std::vector<std::string> services)
    // Standard input stays open as a pipe: the stand-in ends when it closes, so a test process
    // that dies leaves nothing behind.
    : m_child(platform::spawn_child(
        { .program = "node", .args = standin_args(std::move(services)), .stdin_mode = platform::StdinMode::pipe }))
{
    if (!m_child)
        return;
    // Making the certificate authority takes openssl a moment on a busy machine.
    auto line = m_child->read_stdout_line(std::chrono::seconds(60)).text;
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("port")) {
        m_port = parsed["port"].get<int>();
        m_silent_port = parsed["silentPort"].get<int>();
        m_tunnel_port = parsed["tunnelPort"].get<int>();
        m_ca = parsed["ca"].get<std::string>();
    }
}

Standin::~Standin()
{
    // A polite end first, so that the stand-in removes its certificate folder.
    if (m_child)
        m_child->stop(std::chrono::seconds(5));
}

std::string Standin::origin() const
{
    return "https://127.0.0.1:" + std::to_string(m_port);
}

std::string Standin::ws_origin() const
{
    return "wss://127.0.0.1:" + std::to_string(m_port);
}

nlohmann::json Standin::control(std::string const& method, std::string const& path, std::string const& body) const
{
    HttpClientOptions options;
    options.ca_file = m_ca;
    options.use_proxy_choice = false;
    options.total_timeout = std::chrono::seconds(30);
    HttpRequest request { .url = origin() + path };
    if (method == "POST") {
        request.method = HttpMethod::post;
        request.body = HttpRawBody { .content_type = "application/json", .bytes = body };
    }
    auto response = http_send(options, request, 64 * 1024 * 1024);
    if (!response || response->status != 200)
        return nullptr;
    return nlohmann::json::parse(response->body, nullptr, false);
}

nlohmann::json Standin::requests() const
{
    return control("GET", "/_standin/requests", "");
}

bool Standin::fault(nlohmann::json const& how) const
{
    return control("POST", "/_standin/fault", how.dump()).is_object();
}

nlohmann::json Standin::stats() const
{
    return control("GET", "/_standin/stats", "");
}

bool Standin::reset() const
{
    return control("POST", "/_standin/reset", "{}").is_object();
}

} // namespace pelmor::test
