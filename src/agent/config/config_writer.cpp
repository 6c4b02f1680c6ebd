#include "agent/config/config_writer.hpp"

#include "agent/config/detail/config_writer_hook.hpp"
#include "core/atomic_writer.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_sync.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace pelmor {

namespace fs = std::filesystem;

static std::atomic<detail::ConfigBeforeRenameHook> config_before_rename_hook { nullptr };

void detail::set_config_before_rename_hook(ConfigBeforeRenameHook hook)
{
    config_before_rename_hook.store(hook);
}

// Far beyond any real config.toml; a larger file is refused rather than read into memory, and
// an edit is never written larger than that, or every later edit would refuse the file.
static constexpr std::uint64_t config_file_cap = 16u << 20;

namespace {

    // Threads of this process take turns here before they try the file lock, so a burst of
    // edits queues at once instead of polling the lock file.
    std::mutex config_write_mutex;

    std::string joined_path(std::vector<std::string> const& path)
    {
        std::string text;
        for (auto const& part : path)
            text += (text.empty() ? "" : ".") + part;
        return text;
    }

    // Key names that carry a credential: api_key, OPENAI_API_KEY, access_token, client_secret …
    // ("max_tokens" is no credential and does not match).
    bool secret_key_name(std::string_view key)
    {
        static constexpr std::array<std::string_view, 8> endings { "api_key", "apikey", "token", "secret", "password",
            "passwd", "private_key", "access_key" };
        auto lowered = ascii_lower(key);
        return std::ranges::any_of(endings, [&](std::string_view ending) { return lowered.ends_with(ending); });
    }

    Result<void> lock_beside(platform::LockFile& lock, fs::path const& lock_path)
    {
        auto const deadline = std::chrono::steady_clock::now() + lock_wait_budget;
        for (;;) {
            auto attempt = lock.try_lock_exclusive();
            if (attempt)
                return {};
            if (std::chrono::steady_clock::now() >= deadline)
                return fail(Errc::busy,
                    fmt::format("LOCK_BUSY: could not lock {} within {}ms ({})", lock_path.string(),
                        lock_wait_budget.count(), attempt.error().message));
            std::this_thread::sleep_for(lock_retry_pause);
        }
    }

    // The file the bytes live in: a link's target, so that the link the user made survives.
    fs::path write_target(fs::path const& path)
    {
        std::error_code error;
        if (!fs::is_symlink(path, error))
            return path;
        auto target = fs::weakly_canonical(path, error);
        return error ? path : target;
    }

    fs::path config_sibling(fs::path const& path, char const* suffix)
    {
        auto result = path;
        result += suffix;
        return result;
    }

    // Writes `text` over `target`: temp file beside it, flushed, given its mode, renamed.
    Result<void> replace_config(fs::path const& target, std::string_view text, bool holds_keys)
    {
        std::error_code status_error;
        auto const status = fs::status(target, status_error);
        bool const existed = !status_error && fs::exists(status);
        auto const temp = config_sibling(target, ".tmp");
        // Owner-only from its first byte: the text may hold a key before its mode is final.
        auto const created_mode = holds_keys || existed ? platform::FileMode::owner_only : platform::FileMode::standard;
        if (auto written = platform::write_file_durably(temp, text, created_mode); !written) {
            platform::remove_file_quietly(temp);
            return fail(Errc::io, "write config: " + written.error().message);
        }
        if (existed) {
            auto mode = status.permissions() & fs::perms::mask;
            if (holds_keys)
                mode &= fs::perms::owner_all;
            std::error_code chmod_error;
            fs::permissions(temp, mode, fs::perm_options::replace, chmod_error);
            if (chmod_error) {
                platform::remove_file_quietly(temp);
                return fail(Errc::io, "write config: " + platform::os_error_text(chmod_error.value()));
            }
        }
        if (auto hook = config_before_rename_hook.load())
            hook(temp);
        if (auto renamed = platform::replace_file(temp, target); !renamed) {
            platform::remove_file_quietly(temp);
            return fail(Errc::io, "write config: " + renamed.error().message);
        }
        // The rename itself reaches the disk with the folder; a failure here loses nothing
        // that the next write would not redo.
        (void)platform::sync_file(target.has_parent_path() ? target.parent_path() : fs::path("."));
        return {};
    }

    // `checked`: the editor checked its own steps already (the key edits do, one by one).
    Result<ConfigWritten> edit_under_lock(
        fs::path const& path, ConfigEditor const& edit, ConfigWriteOptions options, bool checked)
    {
        auto const target = write_target(path);
        auto current = PELMOR_TRY(read_config_text(target));
        if (options.on_read)
            options.on_read(current);
        auto edited = PELMOR_TRY(edit(current));
        std::error_code exists_error;
        // An edit that changes nothing writes nothing, so there is nothing to check either.
        if (edited.text == current && fs::exists(target, exists_error))
            return ConfigWritten { std::move(current), false };
        if (edited.text.size() > config_file_cap)
            return fail(Errc::invalid_argument,
                fmt::format("write config: the edited text is larger than {} bytes; the file is left as it is",
                    config_file_cap));
        if (!checked && !toml_edit_holds(current, edited.text, edited.changes)) {
            auto what
                = edited.changes.empty() ? std::string("this edit") : "`" + joined_path(edited.changes[0].path) + "`";
            return fail(Errc::unsupported,
                "config.toml: " + what + " cannot be changed by a line edit in this file; it is left as it is");
        }
        bool const holds_keys = options.holds_keys || config_holds_keys(edited.text);
        PELMOR_TRY(replace_config(target, edited.text, holds_keys));
        return ConfigWritten { std::move(edited.text), true };
    }

} // namespace

bool config_holds_keys(std::string_view text)
{
    if (auto holds = toml_any_key_named(text, secret_key_name))
        return *holds;
    // Not TOML: any mention counts, so a broken file with a key is not left readable to all.
    auto lowered = ascii_lower(text);
    for (std::string_view word : { "api_key", "apikey", "token", "secret", "password", "passwd" }) {
        if (lowered.find(word) != std::string::npos)
            return true;
    }
    return false;
}

Result<std::string> read_config_text(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::status(path, error);
    if (!error && fs::exists(status) && !fs::is_regular_file(status))
        return fail(Errc::io, "read config: " + path.string() + ": not a regular file");
    auto bytes = platform::read_whole_file(path, config_file_cap);
    if (!bytes)
        return fail(Errc::io, "read config: " + path.string() + ": " + bytes.error().message);
    if (!*bytes)
        return std::string();
    if (!is_valid_utf8(**bytes))
        return fail(Errc::io, "read config: " + path.string() + " is not UTF-8 text; it is left as it is");
    return std::move(**bytes);
}

static std::string line_edit(std::string_view text, ConfigKeyEdit const& edit)
{
    if (!edit.value)
        return toml_remove_section_key(text, edit.section, edit.key);
    if (edit.section.empty())
        return toml_set_root_key(text, edit.key, *edit.value);
    return toml_set_section_key(text, edit.section, edit.key, *edit.value, false);
}

Result<std::string> apply_config_key_edits(std::string_view text, std::span<ConfigKeyEdit const> edits)
{
    // One check of the whole (two reads of the file, however many keys), and only when that
    // fails one per edit, to name the key that cannot be edited. Edits that each hold add up
    // to a whole that holds, so a failing whole always has a failing edit.
    std::string result(text);
    std::vector<TomlChange> changes;
    for (auto const& edit : edits) {
        result = line_edit(result, edit);
        changes.push_back({ toml_key_path(edit.section, edit.key), edit.value });
    }
    if (toml_edit_holds(text, result, changes))
        return result;
    std::string step(text);
    for (std::size_t i = 0; i < edits.size(); ++i) {
        auto next = line_edit(step, edits[i]);
        if (!toml_edit_holds(step, next, { &changes[i], 1 }))
            return fail(Errc::unsupported,
                "config.toml: `" + joined_path(changes[i].path) + "` cannot be " + (edits[i].value ? "set" : "removed")
                    + " by a line edit in this file; it is left as it is");
        step = std::move(next);
    }
    return fail(
        Errc::unsupported, "config.toml: these keys cannot be set by line edits in this file; it is left as it is");
}

static Result<ConfigWritten> locked_config_edit(
    fs::path const& path, ConfigEditor const& edit, ConfigWriteOptions options, bool checked)
{
    if (path.has_parent_path()) {
        if (auto folder = platform::create_folders(path.parent_path()); !folder)
            return fail(Errc::io, "create agent-home: " + folder.error().message);
    }
    std::lock_guard turn(config_write_mutex);
    auto const lock_path = config_sibling(path, ".lock");
    auto lock = platform::LockFile::open(lock_path, platform::FileMode::owner_only);
    if (!lock)
        return fail(Errc::io, "open lock " + lock_path.string() + ": " + lock.error().message);
    PELMOR_TRY(lock_beside(*lock, lock_path));
    auto result = edit_under_lock(path, edit, options, checked);
    lock->unlock();
    return result;
}

Result<ConfigWritten> edit_config_file(fs::path const& path, ConfigEditor const& edit, ConfigWriteOptions options)
{
    return locked_config_edit(path, edit, options, false);
}

Result<ConfigWritten> set_config_keys(
    fs::path const& path, std::span<ConfigKeyEdit const> edits, ConfigWriteOptions options)
{
    return locked_config_edit(
        path,
        [&](std::string_view current) -> Result<ConfigTextEdit> {
            return ConfigTextEdit { PELMOR_TRY(apply_config_key_edits(current, edits)), {} };
        },
        options, true);
}

} // namespace pelmor
