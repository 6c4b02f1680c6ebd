#pragma once

#include "agent/config/toml_lines.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The one way the program changes a config.toml of the agent tool (the agent home's, or any
// other the tool reads). The file is the tool's and its user's: it is edited as text, line by
// line, so every line the edit does not name keeps every byte; and every edit is checked with
// a TOML reader before anything is written.
//
// Each write is one read-change-write turn under two locks: a lock inside this process, so
// threads take turns, and the exclusive lock of `<file>.lock` beside the file (the JSON stores'
// convention: tried every 40 ms for up to 3 s), so other processes of the program take turns
// too. The new text goes to `<file>.tmp`, is flushed to disk and renamed over the file: a
// reader, or a crash at any moment, sees the old file or the new one, never a mix. A symbolic
// link is written through: its target is replaced, the link stays.
//
// Modes: an existing file keeps its permission bits; a new one gets the platform default. A
// file that holds secrets (a key named like api_key, token, secret or password, at any depth,
// inline tables included) is owner-only (group and other bits dropped), as is every file
// written with `ConfigWriteOptions::holds_keys`.
//
// Failures leave the file as it was. Texts:
//   "create agent-home: <error>"            the file's folder cannot be made
//   "read config: <path>: <error>"          it exists but cannot be read, or is no regular file
//   "read config: <path> is not UTF-8 text; it is left as it is"
//   "LOCK_BUSY: could not lock <path>.lock within 3000ms (<error>)"   (Errc::busy)
//   the refusal of the edit (Errc::unsupported for a check that fails)
//   "write config: <error>"                 temp file, mode or rename
//   "write config: the edited text is larger than 16777216 bytes; the file is left as it is"
//                                           (Errc::invalid_argument: what it could not read back)
// Only a missing file counts as empty text: an unreadable one is never taken for empty.
//
// Everything here blocks on file I/O: call it from a blocking-pool task or a worker thread.
// An edit function must not itself write a config.toml (the lock is not re-entrant).

// One key line to write or drop.
struct ConfigKeyEdit {
    std::string section; // "" for the top-level keys; otherwise the name as the header writes it ("compat.claude")
    std::string key;
    // The value as TOML text, as it follows "key = ": "true", "20", quote_toml_string("auto").
    // nullopt removes the key's lines from the section.
    std::optional<std::string> value;
};

// A whole new text, for changes that are more than key lines (a table added or removed):
// `changes` says what the new text promises, and the check holds it to exactly that.
struct ConfigTextEdit {
    std::string text;
    std::vector<TomlChange> changes;
};

using ConfigEditor = std::function<Result<ConfigTextEdit>(std::string_view current)>;

struct ConfigWriteOptions {
    bool holds_keys = false; // owner-only whatever the content
    // Sees the current text once it is read, before the edit (a writer's warning about what the
    // file holds). Runs under the locks: it must not write a config.toml.
    std::function<void(std::string_view current)> on_read;
};

struct ConfigWritten {
    std::string text; // the file's text after the edit
    bool changed = false; // false: the edit changed nothing and the file was not touched
};

// `text` with the edits made in order by the line editor, then checked: when `text` reads as
// TOML, the result must read too, mean the same, and hold each edited key with its new value
// (or no longer hold a removed one). All the edits go in or none: a refusal fails with
// Errc::unsupported and "config.toml: `<section>.<key>` cannot be set by a line edit in this
// file; it is left as it is" ("cannot be removed" for a removal), naming the first edit that
// does not hold.
[[nodiscard]] Result<std::string> apply_config_key_edits(std::string_view text, std::span<ConfigKeyEdit const> edits);

// Reads, edits and writes `path` under the locks. `edit` gets the current text ("" for a
// missing file) and returns the new one; the writer checks the result against its promised
// changes (toml_edit_holds) and refuses with Errc::unsupported and "config.toml: `<key>` cannot
// be changed by a line edit in this file; it is left as it is" when it does not hold. An error
// from `edit` ends the turn with nothing written.
[[nodiscard]] Result<ConfigWritten> edit_config_file(
    std::filesystem::path const& path, ConfigEditor const& edit, ConfigWriteOptions options = {});

// edit_config_file with apply_config_key_edits: the common case.
[[nodiscard]] Result<ConfigWritten> set_config_keys(
    std::filesystem::path const& path, std::span<ConfigKeyEdit const> edits, ConfigWriteOptions options = {});

// The text of a config.toml as the writer reads it: "" when missing; errors as above.
[[nodiscard]] Result<std::string> read_config_text(std::filesystem::path const& path);

// Whether a config.toml text holds secrets, as the writer decides the file's mode.
[[nodiscard]] bool config_holds_keys(std::string_view text);

} // namespace pelmor
