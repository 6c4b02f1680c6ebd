#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace pelmor {

// secrets.json in the application home: the model services' keys (unless the OS credential
// store holds them, as the two flags say), the relay's base URL and the default model.
struct SecretsFile {
    std::optional<std::string> official_api_key;
    std::optional<std::string> relay_base_url;
    std::optional<std::string> relay_api_key;
    std::optional<std::string> default_model;
    bool keychain_has_official = false;
    bool keychain_has_relay = false;

    bool operator==(SecretsFile const&) const = default;
};

// secrets.json in the application home.
[[nodiscard]] std::filesystem::path secrets_file_path();

// Reads secrets.json text: an object (any of the six keys, texts as string or null, flags as
// booleans, other keys skipped, no key twice) or an array of four to six values in declared
// order. Anything else, a byte-order mark or trailing text included, fails.
[[nodiscard]] Result<SecretsFile> parse_secrets_file(std::string_view text);

// The record read from secrets.json of the application home (after making sure the
// application folders exist). Never fails: a missing, unreadable or damaged file is the empty
// record, and the file is left as it is.
[[nodiscard]] SecretsFile read_secrets_file();

// The same read from `path`.
[[nodiscard]] SecretsFile read_secrets_file_at(std::filesystem::path const& path);

// The exact text of secrets.json: all six keys in declared order, absent texts as null,
// two-space indent, no final line break.
[[nodiscard]] std::string secrets_file_text(SecretsFile const& secrets);

// Creates the folders of `path` and writes `secrets` there through the locked atomic writer,
// owner-only. Fails with the operating system's text when a folder cannot be created, else
// with the writer's text.
[[nodiscard]] Result<void> write_secrets_file(std::filesystem::path const& path, SecretsFile const& secrets);

} // namespace pelmor
