// Feeds arbitrary files to the readers of the agent tool's own session store, which the tool
// (any version of it) writes and this program only reads: one session folder with
// summary.json, chat_history.jsonl, updates.jsonl, events.jsonl, plan.md and plan_mode.json,
// the six NUL-separated parts of the input. The session is listed, found, read, imported as a
// chat, reconciled into that chat and asked for its plan, as the commands do.
#include "agent/data/cli_session_import.hpp"
#include "agent/data/plan_snapshot.hpp"
#include "agent/data/reconcile.hpp"
#include "agent/data/session_store.hpp"
#include "agent/data/transcript.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/settings/settings.hpp"
#include "fuzz_support.hpp"
#include "store/messages.hpp"

#include <string>
#include <string_view>

namespace {

using namespace pelmor;
using fuzz::check;

constexpr std::string_view working_folder = "/work/project";
constexpr std::string_view session_id = "0f0e-session";

void check_history(std::filesystem::path const& dir)
{
    auto history = read_history_entries(dir);
    if (!history)
        return;
    for (auto const& entry : *history) {
        check(entry.role == "user" || entry.role == "assistant" || entry.role == "tool",
            "a history entry is a user, assistant or tool turn");
        check(entry.tool_call_id.has_value() == (entry.role == "tool"), "exactly tool turns carry a tool call id");
    }
    (void)read_tool_calls(dir);
    if (auto prompt = first_user_prompt(dir))
        check(char_count(*prompt) <= 500, "the first prompt is cut to 500 characters");
}

void check_listing(std::string const& mode)
{
    auto listed = list_cli_sessions(mode);
    if (!listed)
        return;
    check(listed->size() <= 200, "the session list holds at most 200 sessions");
    for (auto const& entry : *listed)
        check(!entry.agent_session_id.empty(), "a listed session has an id");
    (void)find_latest_cli_session_for_cwd(working_folder, mode);
}

void check_import(std::filesystem::path const& dir, std::string const& mode)
{
    auto imported = import_cli_session(session_id, dir.string(), std::nullopt, mode);
    if (!imported)
        return;
    check(imported->agent_session_id == std::string(session_id), "an imported chat links to its agent session");
    for (auto const& message : load_session_messages(imported->id))
        check(message.role == "user" || message.role == "assistant", "an imported chat holds user and assistant turns");
    (void)reconcile_session_from_cli_history(imported->id, session_id, std::string(working_folder), mode);
    (void)agent_plan_snapshot(imported->id);
    // A second import of the same session gives the same chat back.
    auto again = import_cli_session(session_id, dir.string(), std::nullopt, mode);
    check(again && again->id == imported->id, "a session already imported gives its chat back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::use_scratch_homes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto parts = fuzz::split_parts(fuzz::as_text(data, size), 6);
    fuzz::reset_dir(app_home_dir());
    auto mode = load_app_settings().session_data_mode;
    auto dir = agent_home_dir(mode) / "sessions" / percent_encode_cwd(working_folder) / std::string(session_id);
    char const* names[]
        = { "summary.json", "chat_history.jsonl", "updates.jsonl", "events.jsonl", "plan.md", "plan_mode.json" };
    for (std::size_t i = 0; i < parts.size(); ++i)
        fuzz::write_file(dir / names[i], parts[i]);

    auto summary = parse_cli_session_summary(dir / "summary.json", working_folder, session_id);
    check(!summary.title.empty(), "a session always has a title");
    check_history(dir);
    check_listing(mode);
    auto found = find_cli_session_dir(session_id, std::string(working_folder), mode);
    check(found && *found == dir, "the session's folder is found by its working folder");
    check_import(dir, mode);

    // Folder names of working folders come back as they were written.
    if (is_valid_utf8(parts[0]))
        check(percent_decode_cwd(percent_encode_cwd(parts[0])) == parts[0], "a working folder's name decodes back");
    (void)percent_decode_cwd(parts[0]);
    (void)strip_user_query_wrapper(parts[1]);
    (void)split_attachment_lines(parts[1]);
    return 0;
}
