/*
 * Drives the client's side of a conversation with the agent: handshake, opening a session, sending
 * a prompt, changing model or mode, rewinding, and answering the agent's own requests.
 * open_agent_session runs the handshake and then resumes, forks or creates a session, whose id the
 * later calls take as an argument. Most requests go through acp_request; the prompt registers its
 * own pending entry instead, so that it can watch the agent's life and two time limits while it
 * waits. The replies share write_reply, which closes the open request before writing. The two
 * installable callbacks and the context window table are process-wide, guarded by mutexes and
 * copied out before use.
 */
#include "agent/acp/json_read.hpp"
#include "agent/acp/requests.hpp"
#include "agent/acp/routing.hpp"
#include "core/unicode_text.hpp"

#include "foundation/logging/logging.hpp"
#include "core/executors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace pelmor::acp {

using nlohmann::json;
namespace jr = json_read;

// Applies to one request, not to a whole operation: a fork that times out under both method names
// and then creates a new session can wait 3 x 45 = 135 seconds.
constexpr unsigned session_request_timeout_secs = 45;
constexpr std::string_view stdio_backend = "pelmor_agent_stdio";

// Request and reply bodies are built outside the coroutines: g++ 12 cannot hold braced
// initializer lists in a coroutine frame.
static json two_keys(std::string const& k1, std::string const& v1)
{
    // Each inner pair starts with a string, which makes nlohmann read the list as an object
    // instead of an array. The other builders here rely on the same rule.
    return { { k1, v1 } };
}

static json two_keys(std::string const& k1, std::string const& v1, std::string const& k2, std::string const& v2)
{
    return { { k1, v1 }, { k2, v2 } };
}

static json session_source_params(std::string const& cwd, json const& servers, std::string const& source)
{
    return { { "cwd", cwd }, { "mcpServers", servers }, { "sessionId", source } };
}

// Both directories are the same because a fork stays in the project it came from. The key names
// differ from those of the standard fork, so the two parameter sets cannot be swapped.
static json vendor_fork_params(std::string const& cwd, std::string const& source)
{
    return { { "newCwd", cwd }, { "sourceCwd", cwd }, { "sourceSessionId", source } };
}

static json new_session_params(std::string const& cwd, json const& servers)
{
    return { { "cwd", cwd }, { "mcpServers", servers } };
}

static json rewind_params(std::string const& session, std::uint32_t index, bool restore)
{
    // The flag goes out under both spellings with one value, so an agent that reads either key
    // gets the same answer.
    return { { "restoreFiles", restore }, { "restore_files", restore }, { "sessionId", session },
        { "targetPromptIndex", index } };
}

// The caller supplies the id because it must equal the key of the entry it puts in the pending
// table; otherwise the response would find no waiter.
static json prompt_request(std::uint64_t id, std::string const& session, std::string const& text)
{
    json block = { { "text", text }, { "type", "text" } };
    // json::array keeps the single block inside a list. Plain braces around one object could be
    // taken as a copy of that object.
    return { { "id", id }, { "jsonrpc", "2.0" }, { "method", "session/prompt" },
        { "params", { { "prompt", json::array({ block }) }, { "sessionId", session } } } };
}

static json permission_result(std::optional<std::string> const& option_id)
{
    // The inner object repeats the key "outcome", so a choice of "a1" becomes {"outcome":
    // {"outcome": "selected", "optionId": "a1"}}. No option means the request was cancelled.
    json outcome = option_id ? json { { "optionId", *option_id }, { "outcome", "selected" } }
                             : json { { "outcome", "cancelled" } };
    return { { "outcome", std::move(outcome) } };
}

// Unlike the permission result, this one is flat. Only an absent optional cancels; an empty or
// null JSON value inside it still counts as accepted answers.
static json question_result(std::optional<json> const& answers)
{
    if (!answers)
        return { { "outcome", "cancelled" } };
    return { { "answers", *answers }, { "outcome", "accepted" }, { "partial_answers", json::object() } };
}

static json plan_result(std::string const& outcome, std::optional<std::string> const& feedback)
{
    json result = { { "outcome", outcome } };
    // Feedback goes along only when the plan was not approved or abandoned, and only if it holds
    // more than blanks. Trimming serves the test alone: " tidy it " is sent with its spaces.
    if (outcome == "cancelled" && feedback && !jr::trim(*feedback).empty())
        result["feedback"] = *feedback;
    return result;
}

// ---------------------------------------------------------------- seams

static std::mutex& seam_mutex()
{
    // One mutex guards both callbacks below. Being a function-local static, it is built on first
    // use, so a setter may run during static initialization.
    static std::mutex mutex;
    return mutex;
}

static McpServerSource& mcp_source()
{
    static McpServerSource source;
    return source;
}

static AuthResync& auth_resync()
{
    static AuthResync resync;
    return resync;
}

// Takes effect for the next caller that copies the source; a session already being opened keeps
// the copy it took.
void set_mcp_server_source(McpServerSource source)
{
    std::lock_guard lock(seam_mutex());
    mcp_source() = std::move(source);
}

// Calls the source on the calling thread and may block there; session_mcp_servers is the variant
// for coroutines and runs it on the pool.
json session_mcp_server_list(std::string const& cwd)
{
    // The source is copied under the lock and called after it is released. A slow source then
    // holds up no setter, and one that calls a setter itself does not deadlock.
    McpServerSource source;
    {
        std::lock_guard lock(seam_mutex());
        source = mcp_source();
    }
    if (!source)
        return json::array();
    try {
        auto servers = source(cwd);
        // A source that throws a standard exception or returns something other than an array
        // counts as having no servers, so the caller gets an array in these cases too.
        return servers.is_array() ? servers : json::array();
    } catch (std::exception const&) {
        return json::array();
    }
}

void set_auth_resync(AuthResync resync)
{
    std::lock_guard lock(seam_mutex());
    auth_resync() = std::move(resync);
}

// Blocking steps run on the pool; their state travels as coroutine parameters.
static asio::awaitable<Result<void>> run_resync(AuthResync resync)
{
    co_return resync();
}

// Both arguments are taken by value, so the coroutine frame on the pool owns them for as long as
// the source runs.
static asio::awaitable<json> build_servers(McpServerSource source, std::string cwd)
{
    co_return source(cwd);
}

// ---------------------------------------------------------------- handshake

static std::mutex& live_windows_mutex()
{
    static std::mutex mutex;
    return mutex;
}

static std::map<std::string, std::uint64_t>& live_windows()
{
    static std::map<std::string, std::uint64_t> table;
    return table;
}

std::map<std::string, std::uint64_t> live_context_windows()
{
    std::lock_guard lock(live_windows_mutex());
    // The returned copy is made before the lock is released, so the caller can walk it while
    // another handshake merges new values.
    return live_windows();
}

static json initialize_params()
{
    return { { "protocolVersion", 1 }, { "clientInfo", { { "name", "pelmor-gui" }, { "version", "0.1.0" } } },
        { "capabilities",
            { { "meta",
                { { maker_name("/incrementalBashOutput"), true }, { maker_name("/bashOutputNoColor"), true } } } } } };
}

// For log lines only. Tries the two places in turn and dumps what it finds as JSON, so a text
// value keeps its quotes.
static std::string logged_value(json const& result, std::string_view first, std::string_view second)
{
    auto const* value = jr::pointer(result, first);
    if (!value)
        value = jr::pointer(result, second);
    return value ? value->dump() : "None";
}

// Gathers first and locks later, to hold the mutex just for the merge. Models lacking an id or a
// readable token count are skipped, and for a repeated id the last entry wins.
static void harvest_context_windows(json const& result)
{
    std::map<std::string, std::uint64_t> harvested;
    if (auto const* models = jr::pointer(result, "/_meta/modelState/availableModels"); models && models->is_array()) {
        for (auto const& model : *models) {
            auto id = jr::text(jr::member(model, "modelId"));
            auto tokens = jr::unsigned_integer(jr::pointer(model, "/_meta/totalContextTokens"));
            if (id && tokens)
                harvested[*id] = *tokens;
        }
    }
    // The merge adds and overwrites but does not remove: an agent that reports no models leaves
    // the values of earlier handshakes in place.
    if (harvested.empty())
        return;
    {
        std::lock_guard lock(live_windows_mutex());
        for (auto const& [id, tokens] : harvested)
            live_windows()[id] = tokens;
    }
    logging::logger("pelmor_gui_lib::acp_client")
        ->debug("acp initialize merged {} live context window(s)", harvested.size());
}

// Only a failed initialize ends the handshake with an error. A refused authenticate is logged and
// the initialize result is returned all the same, leaving it to the session requests to show
// whether the agent works. With both authenticate attempts timing out, the requests take up to 45
// + 12 + 12 = 69 seconds, plus the re-sync between them.
asio::awaitable<std::expected<json, SessionError>> acp_initialize_and_authenticate(std::shared_ptr<AcpClient> client)
{
    auto initialized = co_await acp_request(client, "initialize", initialize_params(), 45);
    if (!initialized)
        co_return std::unexpected(classify_agent_error(*client, "initialize", initialized.error().message));
    auto result = std::move(*initialized);
    logging::logger("pelmor_gui_lib::acp_client")
        ->info("acp initialized agentVersion={} loadSession={}",
            logged_value(result, "/_meta/agentVersion", "/agentVersion"),
            logged_value(result, "/agentCapabilities/loadSession", "/capabilities/loadSession"));
    harvest_context_windows(result);

    json const auth_params = two_keys("methodId", "cached_token");
    auto first = co_await acp_request(client, "authenticate", auth_params, 12);
    if (first) {
        logging::logger("pelmor_gui_lib::acp_client")->info("acp authenticate cached_token ok");
        co_return result;
    }
    // On a custom route neither the re-sync nor the second attempt is made.
    if (client->custom_route()) {
        logging::logger("pelmor_gui_lib::acp_client")
            ->warn("acp authenticate soft-fail (continuing): {}", first.error().message);
        co_return result;
    }
    // Copied out in its own scope because the mutex must not stay locked across the co_await
    // below, where the coroutine may resume on another thread.
    AuthResync resync;
    {
        std::lock_guard lock(seam_mutex());
        resync = auth_resync();
    }
    if (resync) {
        // The re-sync may block, so it runs on the pool. Its failure is only logged: the second
        // authenticate is sent regardless, and also when no re-sync is installed.
        auto synced = co_await asio::co_spawn(blocking_executor(), run_resync(resync), asio::use_awaitable);
        if (!synced)
            logging::logger("pelmor_gui_lib::acp_client")
                ->warn("acp authenticate: re-sync auth before retry failed: {}", synced.error().message);
    }
    auto second = co_await acp_request(client, "authenticate", auth_params, 12);
    if (second)
        logging::logger("pelmor_gui_lib::acp_client")->info("acp authenticate cached_token ok after auth re-sync");
    else
        logging::logger("pelmor_gui_lib::acp_client")
            ->warn("acp authenticate soft-fail after re-sync (continuing): first={}; retry={}", first.error().message,
                second.error().message);
    co_return result;
}

// ---------------------------------------------------------------- opening a session

static std::optional<std::string> fork_id(json const& result, std::string const& source)
{
    if (!result.is_object())
        return std::nullopt;
    std::optional<std::string> candidate;
    // A string under "sessionId" wins even if it is blank, and then "newSessionId" is not
    // consulted.
    if (auto const* sid = jr::member(result, "sessionId"); sid && sid->is_string())
        candidate = sid->get<std::string>();
    else
        candidate = jr::text(jr::member(result, "newSessionId"));
    if (!candidate)
        return std::nullopt;
    auto trimmed = jr::trim(*candidate);
    // A reply that names the source itself is no fork. Accepting it would let the new chat write
    // into the original session, so with source "s1" the id " s1 " gives nullopt and the caller
    // tries the next way.
    if (trimmed.empty() || trimmed == jr::trim(source))
        return std::nullopt;
    return trimmed;
}

// Takes references because acp_open_session awaits it at once and keeps both objects alive
// meanwhile. The work handed to the pool gets copies.
static asio::awaitable<json> session_mcp_servers(AcpClient const& client, std::string const& cwd)
{
    if (client.side_channel()) {
        logging::logger("pelmor_gui_lib::acp_client")->info("acp session open empty mcpServers (side-channel)");
        co_return json::array();
    }
    McpServerSource source;
    {
        std::lock_guard lock(seam_mutex());
        source = mcp_source();
    }
    json servers = json::array();
    if (source) {
        try {
            servers = co_await asio::co_spawn(blocking_executor(), build_servers(source, cwd), asio::use_awaitable);
        } catch (std::exception const&) {
            // A failing source costs the session its extra servers but does not stop it from
            // opening.
            servers = json::array();
        }
    }
    logging::logger("pelmor_gui_lib::acp_client")
        ->info("acp session open injecting mcpServers count={}", servers.is_array() ? servers.size() : 0);
    co_return servers;
}

static std::optional<std::string> current_model(json const& result)
{
    return jr::text(jr::pointer(result, "/models/currentModelId"));
}

// Tries the ways to get a session in order and uses an empty "opened" as the sign to go on. A
// resume id without fork means session/load, one with fork means the standard and then the vendor
// fork, and all of them fall back to session/new. "resumed" is true for a loaded or forked
// session, so the caller can tell when the earlier conversation was not carried over.
asio::awaitable<std::expected<OpenedSession, SessionError>> acp_open_session(
    std::shared_ptr<AcpClient> client, std::string cwd, std::optional<std::string> resume_id, bool fork)
{
    // The error_code overload returns false for a path that is missing or cannot be read, where
    // the other overload could throw. The check comes before any request is sent.
    std::error_code ec;
    if (!std::filesystem::is_directory(cwd, ec))
        co_return std::unexpected(
            SessionError { SessionErrorCode::agent_crashed, "project cwd is not a directory: " + cwd });
    auto servers = co_await session_mcp_servers(*client, cwd);

    std::optional<std::string> opened;
    std::optional<std::string> model;
    bool resumed = false;
    // A resume id of blanks counts as none: "  " trims to "" and leads to session/new, whatever
    // the fork flag says.
    auto source = jr::trim(resume_id.value_or(""));

    if (!source.empty() && !fork) {
        logging::logger("pelmor_gui_lib::acp_client")->info("acp session/load begin sessionId={} cwd={}", source, cwd);
        auto loaded = co_await acp_request(
            client, "session/load", session_source_params(cwd, servers, source), session_request_timeout_secs);
        if (loaded) {
            // If the reply names no session, the loaded one is taken to keep the id it was asked
            // for.
            opened = jr::text(jr::member(*loaded, "sessionId")).value_or(source);
            logging::logger("pelmor_gui_lib::acp_client")->info("acp session/load ok sessionId={}", *opened);
            model = current_model(*loaded);
            resumed = true;
        } else {
            logging::logger("pelmor_gui_lib::acp_client")
                ->warn("acp session/load fail ({}); falling back to session/new", loaded.error().message);
        }
    } else if (!source.empty()) {
        logging::logger("pelmor_gui_lib::acp_client")
            ->info("acp session/fork begin sourceSessionId={} cwd={}", source, cwd);
        auto forked = co_await acp_request(
            client, "session/fork", session_source_params(cwd, servers, source), session_request_timeout_secs);
        if (!forked) {
            logging::logger("pelmor_gui_lib::acp_client")
                ->warn("acp session/fork fail ({}); trying _{}/session/fork", forked.error().message, vendor_prefix);
        } else if (auto id = fork_id(*forked, source)) {
            logging::logger("pelmor_gui_lib::acp_client")->info("acp session/fork ok newSessionId={}", *id);
            opened = id;
            model = current_model(*forked);
            resumed = true;
        } else {
            logging::logger("pelmor_gui_lib::acp_client")->warn("acp session/fork response missing sessionId");
        }
        // Reached both when the standard fork returned an error and when its reply held no usable
        // new id.
        if (!opened) {
            auto method = vendor_method("/session/fork");
            auto vendor_forked
                = co_await acp_request(client, method, vendor_fork_params(cwd, source), session_request_timeout_secs);
            if (!vendor_forked) {
                logging::logger("pelmor_gui_lib::acp_client")
                    ->warn("acp {} fail ({})", method, vendor_forked.error().message);
            } else if (auto id = fork_id(*vendor_forked, source)) {
                logging::logger("pelmor_gui_lib::acp_client")->info("acp {} ok newSessionId={}", method, *id);
                opened = id;
                model = current_model(*vendor_forked);
                // The vendor reply may name the model in a key of its own, consulted only when the
                // usual place is empty.
                if (!model)
                    model = jr::text(jr::member(*vendor_forked, "newModelId"));
                resumed = true;
            } else {
                logging::logger("pelmor_gui_lib::acp_client")->warn("acp {} response missing sessionId", method);
            }
            if (!opened)
                logging::logger("pelmor_gui_lib::acp_client")
                    ->warn(
                        "acp session/fork failed for source={}; falling back to session/new (will not reuse source id)",
                        source);
        }
    }

    if (!opened) {
        auto created = co_await acp_request(
            client, "session/new", new_session_params(cwd, servers), session_request_timeout_secs);
        // This is the last resort, so unlike a failed load or fork its error goes back to the
        // caller.
        if (!created)
            co_return std::unexpected(classify_agent_error(*client, "session/new", created.error().message));
        auto id = jr::text(jr::member(*created, "sessionId"));
        if (!id) {
            // Lists just the key names of the reply, enough to see its shape without copying its
            // values into an error the page shows.
            auto keys = created->is_object() ? "Some(" + jr::key_list(*created) + ")" : std::string("None");
            co_return std::unexpected(
                SessionError { SessionErrorCode::agent_crashed, "session/new missing sessionId; keys=" + keys });
        }
        opened = id;
        model = current_model(*created);
        resumed = false;
    }

    // The id is stored before the event goes out, so whoever acts on the event finds it already
    // set. The model may be absent here.
    client->set_agent_session_id(opened);
    client->events().send(std::nullopt, event::SessionInfo { std::string(stdio_backend), opened, model });
    co_return OpenedSession { *opened, resumed };
}

// Keeps the required order: no session request is sent until the handshake has succeeded, and a
// handshake error is returned unchanged.
asio::awaitable<std::expected<OpenedSession, SessionError>> open_agent_session(
    std::shared_ptr<AcpClient> client, std::optional<std::string> resume_id, bool fork)
{
    auto handshake = co_await acp_initialize_and_authenticate(client);
    if (!handshake)
        co_return std::unexpected(handshake.error());
    auto cwd = client->working_dir().string();
    co_return co_await acp_open_session(client, cwd, std::move(resume_id), fork);
}

// ---------------------------------------------------------------- the prompt

static std::string stop_reason_of(json const& result)
{
    // Accepts both spellings of the key. A missing or unreadable reason counts as a normal end of
    // turn.
    auto const* stop = jr::first_present(result, { "stopReason", "stop_reason" });
    return jr::text(stop).value_or("end_turn");
}

static long whole_seconds(std::chrono::steady_clock::duration d)
{
    // Drops the fraction, so 59.9 seconds reads as 59. This is for messages; the limits are
    // compared at full precision.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

asio::awaitable<std::expected<void, SessionError>> acp_prompt(
    std::shared_ptr<AcpClient> client, std::string agent_session_id, std::string prompt_text, PromptLimits limits)
{
    std::string const method = "session/prompt";
    auto failure = [](std::string text) { return std::unexpected(session_error_from_text(text)); };
    // Checked before an id is taken, so this exit leaves no pending entry and no completion to
    // claim.
    if (!client->alive())
        co_return failure("agent stdout closed before " + method + "; " + client->append_stderr_tail("process dead"));

    auto id = client->take_next_id();
    // The entry must be in the table before the request is written: the agent's answer can be
    // routed before write_message returns, and without an entry nobody would receive it.
    auto [sender, waiter] = make_reply(client->executor());
    {
        std::lock_guard lock(client->pending_mutex());
        client->pending().insert_or_assign(id, PendingRequest { method, agent_session_id, std::move(sender) });
    }
    // Only the agent's requests that arrive from here on pause this prompt's idle clock: one left
    // open by an earlier turn must not take the limit away from this one.
    auto const user_mark = client->user_request_mark();
    auto request = prompt_request(id, agent_session_id, prompt_text);
    logging::logger("pelmor_gui_lib::acp_client")->info("acp → {} id={}", method, id);
    // However the wait ends, this prompt's completion is claimed, so an answer arriving after a
    // failure or a time-out is recognised as stale. True when this call made the claim.
    auto remove_and_claim = [&] {
        // Removal and claim happen under one lock, so no other holder of the mutex sees the
        // request gone with its completion still unclaimed.
        std::lock_guard lock(client->pending_mutex());
        (void)pending_request_remove(client->pending(), id);
        return client->claim_prompt_completion(id);
    };
    if (auto written = co_await client->write_message(request); !written) {
        (void)remove_and_claim();
        co_return failure("write " + method + " failed: " + written.error().message);
    }

    auto const& clock = client->clock();
    auto start = clock.now();
    // Resets the idle clock. Without it, ten minutes of silence before this prompt would show up
    // as 600 seconds idle at the first tick.
    client->set_last_activity(start);
    auto id_text = std::to_string(id);

    json result;
    for (;;) {
        // Whichever side finishes first cancels the other: index 0 is the reply, index 1 the tick.
        // The same waiter is awaited again on the next round, so its wait has to allow being
        // cancelled and restarted.
        auto outcome = co_await (waiter.wait() || clock.sleep(limits.tick));
        if (outcome.index() == 0) {
            auto reply = std::get<0>(std::move(outcome));
            // The reply has two levels. The outer one is empty when the channel closed without an
            // answer; the inner one holds either the agent's error or the result.
            if (!reply) {
                (void)remove_and_claim();
                // The wording matters, because failure() sorts the text by phrase: "rpc channel
                // closed" makes this network_provider, and so does the word "timeout" in the
                // messages below.
                auto text = "rpc channel closed while waiting for " + method + " (id=" + id_text + ")";
                logging::logger("pelmor_gui_lib::acp_client")->error("{}", client->append_stderr_tail(text));
                co_return failure(text);
            }
            if (!*reply) {
                (void)remove_and_claim();
                logging::logger("pelmor_gui_lib::acp_client")
                    ->warn("acp ← {} id={} error: {}", method, id, reply->error().message);
                co_return failure(reply->error().message);
            }
            logging::logger("pelmor_gui_lib::acp_client")->info("acp ← {} id={} ok", method, id);
            result = std::move(**reply);
            break;
        }
        // Looked at only after a tick, so a reply that has already arrived wins over the agent's
        // exit. A dead agent is noticed at the next tick.
        if (!client->alive()) {
            (void)remove_and_claim();
            auto text = "agent stdout closed while waiting for " + method + " (id=" + id_text + ")";
            // The stderr tail goes to the log but not into the returned text, where stray words
            // from it could change the code the text is sorted under.
            logging::logger("pelmor_gui_lib::acp_client")->error("{}", client->append_stderr_tail(text));
            co_return failure(text);
        }
        auto now = clock.now();
        auto wall = now - start;
        // While the agent waits for the user's answer its silence is expected: the idle
        // clock stands still and restarts when the answer is sent.
        auto idle = client->waiting_for_user_since(user_mark) ? std::chrono::steady_clock::duration::zero()
                                                              : now - client->last_activity().value_or(start);
        std::optional<std::string> timeout;
        // The absolute limit is tested first and names the cause when both have passed. It keeps
        // running while the user is being asked something; only the idle time stands at zero then.
        // With limits of 60 idle and 600 absolute, a user who thinks for 300 seconds causes no
        // time-out.
        if (wall >= limits.absolute)
            timeout = "rpc timeout on " + method + " (id=" + id_text + ") after " + std::to_string(whole_seconds(wall))
                + "s absolute (idle " + std::to_string(whole_seconds(idle)) + "s)";
        else if (idle >= limits.idle)
            timeout = "rpc timeout on " + method + " (id=" + id_text + ") after " + std::to_string(whole_seconds(idle))
                + "s idle (wall " + std::to_string(whole_seconds(wall)) + "s)";
        if (timeout) {
            (void)remove_and_claim();
            logging::logger("pelmor_gui_lib::acp_client")->error("{}", client->append_stderr_tail(*timeout));
            co_return failure(*timeout);
        }
    }

    // Every successful prompt ends in one done chunk and one completion: the router posts them
    // when the agent's answer arrives; this posts them only when the answer came another way
    // (the completion fallback).
    if (!remove_and_claim())
        co_return std::expected<void, SessionError> {};
    // Reached only when this call made the claim. A result that is not an object carries no reason
    // and counts as "end_turn".
    auto stop = result.is_object() ? stop_reason_of(result) : std::string("end_turn");
    client->events().send(agent_session_id, event::TextChunk { "", std::nullopt, false, true });
    client->events().send(agent_session_id, event::PromptComplete { stop, true });
    co_return std::expected<void, SessionError> {};
}

// ---------------------------------------------------------------- session settings

asio::awaitable<Result<void>> acp_set_model(
    std::shared_ptr<AcpClient> client, std::string agent_session_id, std::string model_id)
{
    // A blank model id is refused here, without asking the agent.
    auto model = jr::trim(model_id);
    if (model.empty())
        co_return fail(Errc::invalid_argument, "model id empty");
    auto result = co_await acp_request(client, "session/set_model",
        two_keys("modelId", model, "sessionId", agent_session_id), session_request_timeout_secs);
    if (!result)
        co_return fail(result.error().code, "session/set_model: " + result.error().message);
    // The event reports the model the agent says it now uses, which may differ from the one asked
    // for. If currentModelId is present but unreadable, the requested id is used and "modelId" is
    // not looked at; if neither key is there, the requested id stands too.
    std::string confirmed = model;
    if (auto const* current = jr::pointer(*result, "/models/currentModelId"))
        confirmed = jr::text(current).value_or(model);
    else if (auto id = jr::text(jr::member(*result, "modelId")))
        confirmed = *id;
    client->events().send(std::nullopt, event::SessionInfo { std::string(stdio_backend), agent_session_id, confirmed });
    co_return Result<void> {};
}

// Gives the mode ids to try, in order. Input is trimmed and lower-cased, so " Plan " yields "plan"
// then "Plan"; anything other than ask or plan, empty text included, yields the five agent names.
std::vector<std::string> mode_candidates(std::string_view mode)
{
    auto requested = ascii_lower(jr::trim(mode));
    if (requested == "ask")
        return { "ask", "Ask" };
    if (requested == "plan")
        return { "plan", "Plan" };
    return { "agent", "default", "code", "normal", "Agent" };
}

// Returns the id the agent accepted, which need not be the one asked for: a request for "agent"
// can come back as "code". Any failure moves on to the next candidate, a time-out too, so the
// agent list can take up to 5 x 45 = 225 seconds.
asio::awaitable<Result<std::string>> acp_set_mode(
    std::shared_ptr<AcpClient> client, std::string agent_session_id, std::string mode)
{
    Error last_error;
    for (auto const& candidate : mode_candidates(mode)) {
        auto result = co_await acp_request(client, "session/set_mode",
            two_keys("modeId", candidate, "sessionId", agent_session_id), session_request_timeout_secs);
        if (result) {
            logging::logger("pelmor_gui_lib::acp_client")->info("acp session/set_mode ok modeId={}", candidate);
            co_return candidate;
        }
        logging::logger("pelmor_gui_lib::acp_client")
            ->debug("acp session/set_mode {} soft-fail: {}", candidate, result.error().message);
        last_error = std::move(result).error();
    }
    // Only the error of the last candidate is returned; the earlier ones are in the debug log. The
    // candidate list is never empty, so an error has been stored by now.
    co_return fail(last_error.code, "session/set_mode: " + last_error.message);
}

// Posts no event and does not check the index. The agent's result goes back to the caller as it
// came.
asio::awaitable<Result<json>> acp_rewind(
    std::shared_ptr<AcpClient> client, std::string agent_session_id, std::uint32_t prompt_index, bool restore_files)
{
    co_return co_await acp_request(client, std::string(vendor_prefix) + "/rewind/execute",
        rewind_params(agent_session_id, prompt_index, restore_files), session_request_timeout_secs);
}

// ---------------------------------------------------------------- replies

static asio::awaitable<Result<void>> write_reply(
    std::shared_ptr<AcpClient> const& client, RpcId const& id, json result)
{
    // The reply goes out under the id the agent sent. The request ends here whatever the write
    // gives: a reply that cannot be written means the agent is gone or wedged, and that ends
    // the connection anyway. An id that no open request holds is written as given.
    auto open = client->close_user_request(id);
    // A number of the connection's own means nothing to the agent once its request has ended.
    if (!open && id.is_number_unsigned() && id.get<std::uint64_t>() >= first_user_request_alias)
        co_return fail(Errc::not_found, "request " + id.dump() + " is no longer open");
    // An open request supplies the id the agent knows, which may differ from the one the caller
    // passed. A caller that used the connection's own number after its request ended has already
    // left with not_found, so nothing is written for it.
    auto message = jsonrpc_result_message(open ? open->wire_id : id, std::move(result));
    auto written = co_await client->write_message(message);
    if (!written)
        co_return std::unexpected(std::move(written).error());
    co_return Result<void> {};
}

// For log lines: a text id is shown without the quotes that dump would add.
static std::string id_text(RpcId const& id)
{
    return id.is_string() ? id.get<std::string>() : id.dump();
}

asio::awaitable<Result<void>> send_permission_reply(
    std::shared_ptr<AcpClient> client, RpcId request_id, std::optional<std::string> option_id)
{
    co_return co_await write_reply(client, request_id, permission_result(option_id));
}

asio::awaitable<Result<void>> reply_ask_user_question(
    std::shared_ptr<AcpClient> client, RpcId request_id, std::optional<json> answers)
{
    auto result = question_result(answers);
    // Logged before the write, so this line records the decision and not its delivery; the
    // returned result tells whether the write worked.
    logging::logger("pelmor_gui_lib::acp_client")
        ->info(
            "acp → ask_user_question reply id={} outcome={}", id_text(request_id), answers ? "accepted" : "cancelled");
    co_return co_await write_reply(client, request_id, std::move(result));
}

// Words are matched exactly and with case, so "Approved" is not an approval. Anything unknown
// becomes "cancelled", which keeps a misspelt decision from approving a plan.
static std::string plan_outcome(std::string const& decision)
{
    for (auto word : { "approved", "approve", "accept", "yes" })
        if (decision == word)
            return "approved";
    for (auto word : { "abandoned", "abandon", "quit" })
        if (decision == word)
            return "abandoned";
    return "cancelled";
}

// The decision is reduced to one of three outcomes before the feedback is considered. "revise"
// with "add tests" sends {"outcome": "cancelled", "feedback": "add tests"}, while "yes" with the
// same feedback sends just {"outcome": "approved"}.
asio::awaitable<Result<void>> reply_exit_plan_mode(
    std::shared_ptr<AcpClient> client, RpcId request_id, std::string decision, std::optional<std::string> feedback)
{
    auto outcome = plan_outcome(decision);
    auto result = plan_result(outcome, feedback);
    logging::logger("pelmor_gui_lib::acp_client")
        ->info("acp → exit_plan_mode reply id={} outcome={}", id_text(request_id), outcome);
    co_return co_await write_reply(client, request_id, std::move(result));
}

} // namespace pelmor::acp
