// Feeds arbitrary bytes to the readers of what MCP servers, authorization servers, browsers and
// the agent send the application: the loopback callback's request head and query, the OAuth
// metadata, registration and token replies, the MCP tables of config.toml, the credentials
// file and the agent's AuthRequired lines. The first byte picks the reader.
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_defs.hpp"
#include "mcp/mcp_inject.hpp"
#include "mcp/mcp_oauth.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace pelmor;
using namespace pelmor::mcp;
using fuzz::check;

void callback_head(std::string_view text)
{
    auto request = parse_callback_request(text, 5555);
    if (request.serve) {
        check(text.starts_with("GET /callback"), "only GET /callback is served");
        check(text.find("127.0.0.1:5555") != std::string_view::npos, "a served request names the listener's host");
    }
    for (auto const* value : { &request.params.code, &request.params.state, &request.params.error }) {
        if (*value)
            check(is_valid_utf8(**value), "callback values are valid text");
    }
}

void json_replies(std::string_view text)
{
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        if (auto meta = read_protected_resource_meta(value); meta && !meta->authorization_servers.empty())
            check(value["authorization_servers"].is_array(), "servers come from the array");
        if (auto server = read_auth_server_meta(value))
            check(value["token_endpoint"].is_string(), "a token endpoint is a text");
        (void)read_client_reg(value);
        (void)parse_mcp_credentials_entry(value, "srv");
    }
    if (auto token = parse_token_response(text))
        check(value.is_object(), "a token reply is an object");
}

void config_tables(std::string_view text)
{
    for (auto const& def : parse_mcp_server_tables(text)) {
        check(!def.name.empty(), "a server has a name");
        check(def.command || def.url, "a server has a command or a URL");
    }
}

void agent_line(std::string_view text)
{
    if (auto host = auth_required_line_host(text)) {
        check(!host->empty(), "a host key is not empty");
        check(host->find_first_of("/?#@:") == std::string::npos, "a host key holds no URL parts");
    }
    (void)mentions_auth_required(text);
    (void)protected_resource_locations(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto const text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        callback_head(text);
        break;
    case 1:
        json_replies(text);
        break;
    case 2:
        config_tables(text);
        break;
    default:
        agent_line(text);
        break;
    }
    return 0;
}
