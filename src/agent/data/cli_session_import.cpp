/*
 * Copies a session of the agent tool from disk into the app's own chat store, and removes such
 * sessions from disk. An import first looks for a chat already linked to the session, then finds
 * the folder, reads its summary and history, creates the chat record, saves the messages and
 * writes the link into the sessions index. The source is read before the record is created, so an
 * unreadable folder leaves no empty chat behind. A deletion resolves the folder to its real path
 * and checks its place in the store before removing it.
 */
#include "agent/data/cli_session_import.hpp"

#include "agent/data/session_store.hpp"
#include "agent/data/transcript.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "store/messages.hpp"
#include "core/new_id.hpp"
#include "store/projects.hpp"
#include "store/sessions_index.hpp"

#include "foundation/logging/logging.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace pelmor {

namespace fs = std::filesystem;

static std::optional<SessionMeta> linked_chat(std::string_view agent_session_id)
{
    for (auto const& meta : load_sessions_index())
        if (meta.agent_session_id && *meta.agent_session_id == agent_session_id)
            return meta;
    return std::nullopt;
}

// Both sides of the comparison in project_for_cwd go through this, so "/work/app/" and "/work/app"
// match.
static std::string without_trailing_separators(std::string_view path)
{
    while (path.ends_with('/'))
        path.remove_suffix(1);
    while (path.ends_with('\\'))
        path.remove_suffix(1);
    return std::string(path);
}

// Apart from trailing separators the match is exact: letter case and the kind of separator count.
// The first matching project wins.
static std::optional<std::string> project_for_cwd(std::string const& cwd)
{
    auto wanted = without_trailing_separators(cwd);
    for (auto const& project : load_projects())
        if (without_trailing_separators(project.path) == wanted)
            return project.id;
    return std::nullopt;
}

Result<SessionMeta> import_cli_session(std::string_view agent_session_id, std::optional<std::string> const& dir,
    std::optional<std::string> const& project_id, std::string_view session_data_mode)
{
    // The already-linked test and the creation are separate steps: two imports of one session
    // at the same moment would otherwise both create a chat.
    static std::mutex import_mutex;
    std::lock_guard lock(import_mutex);

    // An existing link wins over `dir` and `project_id`, which are then not looked at.
    if (auto existing = linked_chat(agent_session_id))
        return *existing;
    fs::path folder;
    // An empty `dir` counts as not given, and the store is searched by id.
    if (dir && !dir->empty()) {
        folder = *dir;
    } else {
        auto found = find_cli_session_dir(agent_session_id, std::nullopt, session_data_mode);
        if (!found)
            return fail(Errc::not_found, "CLI session dir not found for " + std::string(agent_session_id));
        folder = *found;
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return fail(Errc::invalid_argument, "not a directory: " + utf8_lossy(folder.string()));

    // The parent folder's name is the encoded working folder. A name that utf8_lossy would change
    // is not valid UTF-8, and is passed on as empty instead of being decoded.
    auto parent_name = folder.parent_path().filename().string();
    auto layout_cwd = utf8_lossy(parent_name) == parent_name ? percent_decode_cwd(parent_name) : std::string();
    auto summary = parse_cli_session_summary(folder / "summary.json", layout_cwd, agent_session_id);

    auto history = PELMOR_TRY(read_history_entries(folder));
    // Tool entries go before the empty test, so a transcript holding nothing else is refused.
    std::erase_if(history, [](HistoryEntry const& entry) { return entry.role == "tool"; });
    if (history.empty())
        return fail(Errc::invalid_argument, "no user/assistant messages in chat_history.jsonl");

    std::optional<std::string> project = project_id;
    if (!project && summary.cwd)
        project = project_for_cwd(*summary.cwd);

    auto meta = PELMOR_TRY(create_session_record(project, summary.title, false));
    // Sets the link on the local copy too, since that copy is the answer when the index no longer
    // holds the record.
    meta.agent_session_id = std::string(agent_session_id);
    auto base = now_utc();
    std::vector<ChatMessageStored> messages;
    for (std::size_t i = 0; i < history.size(); ++i) {
        ChatMessageStored message;
        message.id = PELMOR_TRY(new_uuid_v4());
        message.role = history[i].role;
        message.content = std::move(history[i].content);
        // One millisecond per position keeps the transcript order when sorting by time: the third
        // message gets base + 2 ms.
        message.created_at = base + std::chrono::milliseconds(i);
        messages.push_back(std::move(message));
    }
    PELMOR_TRY(save_session_messages(meta.id, messages));

    meta.updated_at = base;
    auto stored = update_session_meta(meta.id, [&](SessionMeta& record) {
        record.agent_session_id = std::string(agent_session_id);
        record.updated_at = base;
    });
    if (stored)
        return *stored;
    // A record missing from the index is tolerated and the local copy returned; other errors go to
    // the caller.
    if (stored.error().code != Errc::not_found)
        return std::unexpected(std::move(stored).error());
    return meta;
}

// The id becomes a single path component, so separators, NUL and ".." anywhere in it are refused,
// even in "a..b".
static bool is_unsafe_session_id(std::string_view id)
{
    return id.find('\0') != std::string_view::npos || id.find_first_of("/\\") != std::string_view::npos || id == "."
        || id == ".." || id.find("..") != std::string_view::npos;
}

// The working-folder folders of the store that hold a folder named by the id.
static std::vector<fs::path> folders_holding(fs::path const& store, std::string const& id)
{
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(store, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // An entry that cannot be examined sets only this code and is passed over; sharing `ec`
        // would end the whole walk.
        std::error_code inner;
        if (it->is_directory(inner) && fs::is_directory(it->path() / id, inner))
            found.push_back(it->path() / id);
    }
    return found;
}

Result<void> delete_cli_session_dir(
    std::string_view agent_session_id, std::optional<std::string> const& dir, std::string_view session_data_mode)
{
    auto id = std::string(trim_unicode_space(agent_session_id));
    if (id.empty())
        return fail(Errc::invalid_argument, "empty agent_session_id");
    if (is_unsafe_session_id(id))
        return fail(Errc::invalid_argument, "invalid agent_session_id");
    std::optional<std::string> given;
    if (dir) {
        auto trimmed = trim_unicode_space(*dir);
        if (!trimmed.empty()) {
            if (trimmed.find('\0') != std::string_view::npos)
                return fail(Errc::invalid_argument, "invalid session dir");
            given = std::string(trimmed);
        }
    }
    std::error_code ec;
    // Links in the store path must be resolved as well, because the result is compared as text
    // with the resolved session folder.
    auto store = fs::canonical(agent_home_dir(session_data_mode) / "sessions", ec);
    if (ec)
        return fail(Errc::not_found, "sessions root not available: " + ec.message());
    fs::path chosen;
    if (given) {
        chosen = *given;
    } else {
        // The same id can lie under several working folders; guessing could delete the wrong one,
        // so the caller must name the folder.
        auto found = folders_holding(store, id);
        if (found.size() > 1)
            return fail(Errc::invalid_argument, "ambiguous CLI session dir for " + id + "; pass dir from list");
        if (found.empty())
            return fail(Errc::not_found, "CLI session dir not found for " + id);
        chosen = found.front();
    }
    auto real = fs::canonical(chosen, ec);
    if (ec)
        return fail(Errc::not_found, "session dir not found: " + ec.message());
    if (!fs::is_directory(real, ec))
        return fail(Errc::invalid_argument, "not a directory: " + utf8_lossy(real.string()));
    // For a store /h/sessions and id abc, /h/sessions/w/abc gives the parts "w" and "abc" and
    // passes. /h/abc gives ".." and "abc" and is refused, as is the store itself, which gives just
    // ".".
    auto relative = real.lexically_relative(store);
    std::vector<fs::path> parts(relative.begin(), relative.end());
    bool inside = parts.size() == 2 && parts[0] != ".." && parts[0] != "." && parts[1] == id;
    if (!inside)
        return fail(Errc::invalid_argument, "path not allowed: outside PELMOR_HOME/sessions or id mismatch");
    fs::remove_all(real, ec);
    if (ec)
        return fail(Errc::io, "delete failed: " + ec.message());
    logging::logger("pelmor_gui_lib::agent_data")->info("deleted on-disk CLI session under PELMOR_HOME");
    return {};
}

} // namespace pelmor
