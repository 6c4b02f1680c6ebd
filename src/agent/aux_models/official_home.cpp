/*
 * Prepares a separate agent home for official side-jobs and finds a bearer credential for calls to
 * the model service. Preparation creates the folder, refreshes its copy of the sign-in file, then
 * reads config.toml, edits it as text and writes it back, so unrelated settings survive. A stored
 * official key goes into the official provider table; without one, an existing sign-in copy causes
 * old api_key lines to be removed from that table. The credential lookup is separate: it does not
 * use the prepared home or take its lock.
 */
#include "agent/aux_models/official_home.hpp"

#include "agent/aux_models/aux_slots.hpp"
#include "agent/config/cli_auth.hpp"
#include "agent/config/provider_config.hpp"
#include "agent/config/toml_lines.hpp"
#include "core/atomic_writer.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/logging/warn_if_failed.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "foundation/secrets/secrets_file.hpp"
#include "platform/env.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace pelmor {

namespace fs = std::filesystem;

namespace {

    // Not recursive: code that already holds it must not call ensure_official_aux_home, or the
    // thread would wait on itself.
    std::mutex official_home_mutex;

    // 4 << 20 is 4,194,304 bytes, the limit passed for both reads of a sign-in file.
    constexpr std::uint64_t auth_copy_cap = std::uint64_t { 4 } << 20;

    bool regular_file(fs::path const& path)
    {
        std::error_code ec;
        return fs::is_regular_file(path, ec);
    }

    // Copy when the target is missing, of another size, or older than the source.
    bool copy_needed(fs::path const& source, fs::path const& target)
    {
        // A source whose size or time cannot be read gives false, which keeps the existing copy;
        // the same failure on the target gives true, which covers a copy that does not exist yet.
        std::error_code ec;
        auto source_size = fs::file_size(source, ec);
        if (ec)
            return false;
        auto source_time = fs::last_write_time(source, ec);
        if (ec)
            return false;
        auto target_size = fs::file_size(target, ec);
        if (ec)
            return true;
        auto target_time = fs::last_write_time(target, ec);
        if (ec)
            return true;
        // With equal sizes, a source time of 100 against a target time of 200 needs no copy, while
        // 300 against 200 does. Differing sizes force a copy whatever the times say.
        return !(source_size == target_size && source_time <= target_time);
    }

    std::string without_carriage_returns(std::string_view text)
    {
        // Only a carriage return directly before a newline is dropped: "a\r\nb" becomes "a\nb",
        // while a lone "\r" stays.
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                continue;
            out.push_back(text[i]);
        }
        return out;
    }

    // The text without the api_key lines of the official provider table (however its header
    // is written: the id decoded decides).
    std::string drop_official_api_key(std::string const& text)
    {
        std::string out;
        bool inside = false;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // The slice keeps its newline, so appending lines unchanged reproduces the text
            // exactly. For "a\nb" the slices are "a\n" and "b", the last running to the end of the
            // text.
            auto line = std::string_view(text).substr(
                start, end == std::string::npos ? std::string::npos : end - start + 1);
            start = end == std::string::npos ? text.size() : end + 1;
            auto trimmed = trim_unicode_space(line);
            if (!trimmed.empty() && trimmed.starts_with('[') && trimmed.ends_with(']')) {
                auto tables = parse_model_tables(trimmed);
                // The header line is parsed alone. One that yields no model table, or a table with
                // another id, ends the official section, so api_key lines of other providers are
                // kept.
                inside = !tables.empty() && tables.front().id == official_model_id;
                out.append(line);
                continue;
            }
            if (inside) {
                // The whole name before "=" must match, so a key such as "api_key_extra" stays. A
                // line without "=" is compared in full.
                auto eq = line.find('=');
                if (trim_unicode_space(eq == std::string_view::npos ? line : line.substr(0, eq)) == "api_key")
                    continue;
            }
            out.append(line);
        }
        return out;
    }

    std::string official_toml_quoted(std::string_view value) { return quote_toml_string(value); }

} // namespace

fs::path official_aux_home_dir() { return app_home_dir() / "agent-home-official"; }

fs::path official_aux_config_path() { return official_aux_home_dir() / "config.toml"; }

bool cli_home_auth_exists() { return regular_file(cli_auth_json_path()); }

bool official_aux_credentials_available()
{
    if (cli_home_auth_exists())
        return true;
    // For the credential store only the recorded flag is consulted, so true means a key is on
    // record, not that it was read.
    auto file = read_secrets_file();
    return (file.official_api_key && !file.official_api_key->empty()) || file.keychain_has_official;
}

Result<fs::path> ensure_official_aux_home()
{
    auto const log = logging::logger("official_aux");
    // Held until return, so the copy and the read, edit and write of config.toml form one turn;
    // otherwise two callers could overwrite each other's edits.
    std::lock_guard lock(official_home_mutex);
    (void)ensure_app_dirs();
    auto home = official_aux_home_dir();
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec)
        return fail(Errc::io, "official aux home: " + ec.message());
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace, ec);

    auto source = user_home_dir() / ".dovu" / "auth.json";
    auto copy = home / "auth.json";
    bool const source_present = regular_file(source);
    if (source_present && copy_needed(source, copy)) {
        auto bytes = read_file_bytes(source, auth_copy_cap);
        if (!bytes)
            return fail(Errc::io, "copy auth.json: " + bytes.error().message);
        if (*bytes) {
            if (auto written = write_file_locked(copy, **bytes, FileMode::owner_only); !written)
                return fail(Errc::io, "copy auth.json: " + written.error().message);
        }
    }

    // Without readable content the edits start from an empty string and build the file anew.
    auto current = read_file_bytes(official_aux_config_path());
    std::string text = current && *current ? without_carriage_returns(**current) : std::string();
    text = toml_set_section_key(text, "models", "default", official_toml_quoted(official_model_id), false);
    auto key = stored_official_api_key();
    auto const section = official_table_section();
    // Rewriting these values on every preparation carries a key changed in Settings into the file.
    if (key) {
        text = toml_set_section_key(text, section, "model", official_toml_quoted(official_model_id), false);
        text = toml_set_section_key(text, section, "name", official_toml_quoted("Dovu 4.5"), false);
        text = toml_set_section_key(text, section, "base_url", official_toml_quoted(model_service_base_url()), false);
        text = toml_set_section_key(text, section, "api_backend", official_toml_quoted("responses"), false);
        text = toml_set_section_key(text, section, "api_key", official_toml_quoted(*key), false);
        log->info("official aux home: using Settings official API key for Lumovy/X");
    } else if (regular_file(copy)) {
        // Reached on the copy's presence, not the source's, so an earlier copy still counts after
        // the vendor's file is gone. With neither key nor copy, existing api_key lines stay.
        text = drop_official_api_key(text);
        log->info("official aux home: using OIDC auth.json (no Settings API key)");
    }
    // Having no credentials only logs a warning; the config is still written and the home
    // returned. A key on record that the lookup did not return suppresses the warning.
    if (!key && !source_present) {
        auto file = read_secrets_file();
        if (!(file.official_api_key && !file.official_api_key->empty()) && !file.keychain_has_official)
            log->warn("no CLI auth.json and no official API key");
    }
    if (auto written = write_file_locked(official_aux_config_path(), text, FileMode::owner_only); !written)
        return fail(Errc::io, "write official aux config: " + written.error().message);
    return home;
}

Result<std::string> agent_credentials()
{
    // A stored key wins and returns before any sign-in file is copied or read.
    if (auto key = stored_official_api_key())
        return *key;
    // The sign-in file is read from the agent home, so the account's sign-in is copied there
    // first; a failed copy leaves whatever the home already holds.
    logging::warn_if_failed(sync_auth_to_agent_home(), "official_aux", "copying the sign-in into the agent home");
    fs::path file = user_home_dir() / ".dovu" / "auth.json";
    if (auto cli_home = platform::env_text_nonempty("PELMOR_HOME"); cli_home && regular_file(fs::path(*cli_home) / "auth.json"))
        file = fs::path(*cli_home) / "auth.json";
    if (auto bytes = read_file_bytes(file, auth_copy_cap); bytes && *bytes) {
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // object, so the search moves on to the environment.
        auto parsed = nlohmann::json::parse(**bytes, nullptr, false);
        if (parsed.is_object() && !parsed.empty() && parsed.begin().value().is_object()) {
            // The library's default object type sorts its names, so this is the first entry by
            // name, not by position in the file.
            auto const& inner = parsed.begin().value();
            // "access_token" is looked up only when "key" is absent; a "key" that is not a string
            // or is blank leads on to the environment variables.
            auto member = inner.contains("key") ? inner.find("key") : inner.find("access_token");
            if (member != inner.end() && member->is_string()) {
                auto trimmed = trim_unicode_space(member->get_ref<std::string const&>());
                if (!trimmed.empty())
                    return std::string(trimmed);
            }
        }
    }
    for (char const* name : { "YRVA_API_KEY", "DOVU_API_KEY" }) {
        if (auto value = platform::env_text(name)) {
            auto trimmed = trim_unicode_space(*value);
            if (!trimmed.empty())
                return std::string(trimmed);
        }
    }
    return fail(Errc::not_found,
        "No Yrva credentials found. Sign in with Pelmor CLI (`pelmor login`) or add an official API key in Settings.");
}

} // namespace pelmor
