// Feeds arbitrary bytes to a connection the way the agent's output reaches it: split into lines
// by the reader's splitter, in chunks of varying size, each line routed by the JSON-RPC router
// (responses to waiting requests, agent requests, session/update notifications and their
// readers). Checks the router's promises to the agent: a notification is never answered, and
// a request the client cannot route is always refused, echoing its id.
#include "agent/acp/client.hpp"
#include "agent/acp/routing.hpp"
#include "fuzz_support.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace pelmor;
using namespace pelmor::acp;
using fuzz::check;
using nlohmann::json;

std::string const vendor = "_" + std::string(vendor_prefix);

// The methods the client handles as agent requests; every other request is refused.
bool routed_request(std::string const& method)
{
    return method == "session/request_permission" || method == vendor + "/exit_plan_mode"
        || method == vendor + "/ask_user_question";
}

// The same trimming as the reader applies before routing.
std::string_view trim_line(std::string_view line)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!line.empty() && is_space(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && is_space(line.back()))
        line.remove_suffix(1);
    return line;
}

// What JSON-RPC says the line is, read independently of the router.
void check_reply(std::string_view line, std::optional<SelfReply> const& reply)
{
    if (reply) {
        try {
            (void)reply->message.dump();
        } catch (json::exception const&) {
            check(false, "a self-written reply can be written as JSON");
        }
    }
    auto message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        check(!reply, "a line that is not a JSON object gets no reply");
        return;
    }
    if (json_rpc_id(message) && (message.contains("result") || message.contains("error"))) {
        check(!reply, "a response gets no reply");
        return;
    }
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        check(!reply, "a message without a method gets no reply");
        return;
    }
    auto id = message.find("id");
    if (id == message.end() || !(id->is_string() || id->is_number())) {
        check(!reply, "a notification is never answered");
        return;
    }
    auto const& name = method->get_ref<std::string const&>();
    if (!routed_request(name)) {
        check(reply && reply->kind == SelfReply::Kind::refusal, "a request the client cannot route is refused");
        check(reply->message.value("id", json()) == *id, "a refusal echoes the request's id");
        check(reply->message.contains("error") && reply->message["error"].value("code", 0) == -32601,
            "a refusal is a method-not-found error");
        return;
    }
    if (reply) {
        check(name == vendor + "/ask_user_question" && reply->kind == SelfReply::Kind::cancel_questions,
            "only an empty question request is answered by the client itself");
        check(reply->message.value("id", json()) == *id, "the client's own answer echoes the request's id");
    }
}

// A clock whose every reading is four seconds after the last, and whose sleeps end at once:
// the completion fallback then runs to its end inside one poll of the I/O context.
AgentClock stepping_clock()
{
    auto now = std::make_shared<SteadyTime>();
    return AgentClock {
        [now] { return *now += std::chrono::seconds(4); },
        [](std::chrono::steady_clock::duration) -> boost::asio::awaitable<void> { co_return; },
    };
}

// Requests the client is waiting on, so that responses and completion notices find something.
void add_pending(AcpClient& client, std::uint64_t id, std::string method, std::optional<std::string> session)
{
    auto [sender, waiter] = make_reply(client.executor());
    std::lock_guard lock(client.pending_mutex());
    client.pending().emplace(id, PendingRequest { std::move(method), std::move(session), std::move(sender) });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets how many bytes each read delivers, as a pipe delivers them unevenly.
    std::size_t chunk = 1 + data[0] % 64;
    auto bytes = fuzz::as_text(data + 1, size - 1);

    boost::asio::io_context io;
    auto [events, receiver] = make_event_channel(io.get_executor());
    auto client = std::make_shared<AcpClient>(
        io.get_executor(), AcpClientSetup { "agent", "/", std::nullopt }, events, std::nullopt, AcpClient::Writer {});
    client->set_clock(stepping_clock());
    add_pending(*client, 1, "initialize", std::nullopt);
    add_pending(*client, 2, "session/prompt", "s1");
    add_pending(*client, 3, "session/prompt", std::nullopt);

    LineSplitter splitter(4096);
    std::size_t consumed = 0;
    auto route = [&](std::string_view raw) {
        auto line = trim_line(raw);
        if (line.empty())
            return;
        check_reply(line, route_agent_line(client, line));
    };
    while (consumed < bytes.size()) {
        auto count = std::min(chunk, bytes.size() - consumed);
        auto room = splitter.prepare(count);
        check(room.size() >= count, "the splitter gives the room asked for");
        std::memcpy(room.data(), bytes.data() + consumed, count);
        splitter.commit(count);
        consumed += count;
        while (auto line = splitter.next())
            route(*line);
        if (splitter.error())
            break;
    }
    if (!splitter.error())
        if (auto last = splitter.rest())
            route(*last);

    // Let the completion fallbacks armed by the lines run out, then take every event.
    io.poll();
    while (receiver.receive_for(std::chrono::milliseconds(0)))
        ;
    return 0;
}
