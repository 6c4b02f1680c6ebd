/*
 * Parses, loads and stores the OAuth tokens of MCP servers. Loading walks the two credential
 * folders in order and takes the first entry that has an access token. Storing first checks that
 * the server is configured with a URL, then writes its Bearer header to config.toml, the entry to
 * the credentials files and a copy to the keyring, and clears the caches last. A failed config or
 * credentials write ends the call at once, with the earlier writes still in place.
 */
#include "mcp/mcp_credentials.hpp"

#include "agent/config/agent_home_config.hpp"
#include "agent/config/config_writer.hpp"
#include "core/json_nesting.hpp"
#include "core/text_file.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/logging/failed_write.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "foundation/settings/settings.hpp"
#include "mcp/mcp_tables.hpp"
#include "store/json_store_file.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>

namespace pelmor::mcp {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

    constexpr std::string_view oauth_log_target = "mcp_oauth";

    // Missing, not a string and blank all come back as nothing, so callers need a single check; "
    // abc " gives "abc".
    std::optional<std::string> nonblank_text(json const& object, char const* key)
    {
        if (!object.is_object())
            return std::nullopt;
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return std::nullopt;
        auto trimmed = std::string(trim_unicode_space(it->get_ref<std::string const&>()));
        if (trimmed.empty())
            return std::nullopt;
        return trimmed;
    }

    // Unlike nonblank_text it keeps the text exactly, so an empty string is a value here and not
    // nothing.
    std::optional<std::string> raw_text(json const& object, char const* key)
    {
        if (!object.is_object())
            return std::nullopt;
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }

    // Lenient reader for stored times: fractions are cut (3599.9 gives 3599), while negative
    // numbers, non-finite numbers and strings give nothing.
    std::optional<std::uint64_t> whole_seconds(json const& object, char const* key)
    {
        if (!object.is_object())
            return std::nullopt;
        auto it = object.find(key);
        if (it == object.end())
            return std::nullopt;
        if (it->is_number_unsigned())
            return it->get<std::uint64_t>();
        if (it->is_number_integer()) {
            auto v = it->get<std::int64_t>();
            return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
        }
        if (it->is_number_float()) {
            auto v = it->get<double>();
            if (!std::isfinite(v) || v < 0)
                return std::nullopt;
            // As a double this limit rounds to 2^64. Converting a value that large to 64 bits
            // would be undefined behaviour, so it is clamped.
            if (v >= 18446744073709551615.0)
                return std::numeric_limits<std::uint64_t>::max();
            return static_cast<std::uint64_t>(v);
        }
        return std::nullopt;
    }

    std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
    {
        // Compares against the room left above b, because the sum itself could already have
        // wrapped round.
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    }

    // A document with its keys in byte order at every level, as the file is written.
    nlohmann::ordered_json sorted_document(nlohmann::ordered_json const& document)
    {
        // nlohmann::json holds objects in a std::map, so parsing into it sorts the keys; the
        // second parse into ordered_json then keeps that order.
        return nlohmann::ordered_json::parse(json::parse(document.dump()).dump());
    }

    // The edit carries the new file text and, beside it, a change record with the whole server
    // table as one inline TOML value. Both are built from the same name, URL, headers and
    // transport, so keep them in step.
    Result<void> write_bearer_table(fs::path const& path, std::string const& name, std::string const& url,
        McpTextMap const& headers, std::string const& transport)
    {
        auto written = edit_config_file(path, [&](std::string_view current) -> Result<ConfigTextEdit> {
            ConfigTextEdit edit { .text = write_mcp_server_http_table(current, name, url, headers, transport) };
            std::string value = "{ url = " + quote_toml_string(url) + ", enabled = true, transport = "
                + quote_toml_string(transport) + ", headers = { ";
            bool first = true;
            for (auto const& [key, header] : sorted_entries(headers)) {
                value += (first ? "" : ", ") + toml_key_text(key) + " = " + quote_toml_string(header);
                first = false;
            }
            value += " } }";
            edit.changes.push_back({ .path = { "mcp_servers", name }, .value = std::move(value) });
            return edit;
        },
            { .holds_keys = true });
        if (!written)
            return std::unexpected(std::move(written).error());
        logging::logger(oauth_log_target)->info("mcp oauth: wrote Bearer for {} → {}", name, path.string());
        return {};
    }

} // namespace

std::string mcp_keyring_entry(std::string_view name)
{
    // The name goes in as given: "docs" becomes "mcp_oauth:docs". Reader and writer must use the
    // same spelling.
    return "mcp_oauth:" + std::string(name);
}

std::uint64_t unix_now_seconds()
{
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Cast without this test, a clock set before 1970 would turn into a huge number of seconds.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Stricter than the reader of the stored file: a field of the wrong type fails the whole reply,
// while an optional field that is missing or null is simply left unset.
Result<TokenResponse> parse_token_response(std::string_view body)
{
    auto parsed = parse_json_within(body, outside_json_depth_limit);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    auto const& root = *parsed;
    if (!root.is_object())
        return fail("invalid type: expected a JSON object");
    auto it = root.find("access_token");
    if (it == root.end())
        return fail("missing field `access_token`");
    // A null access token fails here too, unlike the optional fields; an empty string passes.
    if (!it->is_string())
        return fail("invalid type: `access_token` is not a string");
    TokenResponse token { .access_token = it->get<std::string>() };
    auto optional_text = [&](char const* key, std::optional<std::string>& into) -> Result<void> {
        auto found = root.find(key);
        if (found == root.end() || found->is_null())
            return {};
        if (!found->is_string())
            return fail(std::string("invalid type: `") + key + "` is not a string");
        into = found->get<std::string>();
        return {};
    };
    // Stops at the first bad field, so with several wrong ones the error names token_type before
    // refresh_token and scope.
    for (auto [key, into] : { std::pair { "token_type", &token.token_type }, std::pair { "refresh_token", &token.refresh_token },
             std::pair { "scope", &token.scope } }) {
        if (auto ok = optional_text(key, *into); !ok)
            return std::unexpected(std::move(ok).error());
    }
    if (auto found = root.find("expires_in"); found != root.end() && !found->is_null()) {
        // Only JSON integers from 0 up are taken. 3600.0 and "3600" are both errors, where
        // whole_seconds would accept the first.
        if (found->is_number_unsigned())
            token.expires_in = found->get<std::uint64_t>();
        else if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
            token.expires_in = static_cast<std::uint64_t>(found->get<std::int64_t>());
        else
            return fail("invalid type: `expires_in` is not a non-negative integer");
    }
    return token;
}

std::array<fs::path, 2> mcp_credential_dirs()
{
    // The order counts: load_mcp_credentials returns the first hit, so the agent home wins over
    // ~/.dovu.
    return { agent_home_dir(load_app_settings().session_data_mode), user_home_dir() / ".dovu" };
}

// Accepts several file shapes and returns nothing unless an access token is found, which lets the
// caller go on to its next file.
std::optional<McpCredentialEntry> parse_mcp_credentials_entry(json const& file, std::string_view name_text)
{
    auto const name = std::string(trim_unicode_space(name_text));
    if (name.empty() || !file.is_object())
        return std::nullopt;
    json const* entry = nullptr;
    if (auto servers = file.find("servers"); servers != file.end() && servers->is_object()) {
        if (auto found = servers->find(name); found != servers->end())
            entry = &*found;
    }
    // Reached also when `servers` exists but lacks this name, so an entry at the top level is
    // still found.
    if (!entry) {
        if (auto found = file.find(name); found != file.end())
            entry = &*found;
    }
    if (!entry)
        return std::nullopt;
    // The token fields may sit in the entry itself or in a nested token_response. `token` points
    // at whichever holds them; client data and absolute times are read from the outer entry.
    json const* token = entry;
    if (entry->is_object()) {
        if (auto nested = entry->find("token_response"); nested != entry->end())
            token = &*nested;
    }
    auto access = nonblank_text(*token, "access_token");
    if (!access)
        return std::nullopt;
    McpCredentialEntry out { .access_token = *access };
    if (auto at = whole_seconds(*entry, "expires_at")) {
        // Values above 10^12 are taken as milliseconds: 1'700'000'000'000 becomes 1'700'000'000,
        // while 1'700'000'000 stays as it is.
        out.expires_at = *at > 1'000'000'000'000ULL ? *at / 1000 : *at;
    } else if (auto in = whole_seconds(*token, "expires_in")) {
        auto obtained = whole_seconds(*entry, "obtained_at");
        // A lifetime needs its starting point: obtained at 1'700'000'000 with 3600 s expires at
        // 1'700'003'600. Without obtained_at the result is 0, a time long past, and not an unset
        // expiry.
        out.expires_at = obtained ? saturating_add(*obtained, *in) : 0;
    }
    out.refresh_token = nonblank_text(*token, "refresh_token");
    // Matters only for the nested shape, where the refresh token may stand beside token_response
    // and not inside it.
    if (!out.refresh_token)
        out.refresh_token = nonblank_text(*entry, "refresh_token");
    out.client_id = nonblank_text(*entry, "client_id");
    out.client_secret = nonblank_text(*entry, "client_secret");
    out.token_endpoint = nonblank_text(*entry, "token_endpoint");
    // Only a missing `resource` falls back to `url`; one that is present but blank leaves the
    // field unset.
    if (entry->is_object() && entry->contains("resource"))
        out.resource = nonblank_text(*entry, "resource");
    else
        out.resource = nonblank_text(*entry, "url");
    out.token_type = raw_text(*token, "token_type");
    out.scope = raw_text(*token, "scope");
    return out;
}

std::optional<McpCredentialEntry> load_mcp_credentials(std::string_view name_text)
{
    auto const name = trim_unicode_space(name_text);
    if (name.empty())
        return std::nullopt;
    for (auto const& folder : mcp_credential_dirs()) {
        auto text = read_utf8_file(folder / mcp_credentials_file_name);
        if (!text)
            continue;
        auto parsed = parse_json_quietly(*text, outside_json_depth_limit);
        // An entry without an access token counts as not found, so the second folder still gets
        // its turn.
        if (auto entry = parse_mcp_credentials_entry(parsed, name))
            return entry;
    }
    return std::nullopt;
}

Result<void> persist_mcp_oauth_token(std::string const& name, TokenResponse const& token, std::string const& client_id,
    std::optional<std::string> const& client_secret, std::string const& token_endpoint, std::string const& resource,
    std::optional<McpTextMap> const& extra_headers)
{
    auto const mode = load_app_settings().session_data_mode;
    mirror_user_mcp_into_home(mode);
    auto defs = collect_mcp_server_defs(std::nullopt);
    auto def = std::ranges::find_if(defs, [&](McpServerDef const& d) { return d.name == name; });
    if (def == defs.end())
        return fail("MCP server '" + name + "' not found in config");
    auto const url = def->url ? std::string(trim_unicode_space(*def->url)) : std::string();
    if (url.empty())
        return fail("MCP server '" + name + "' has no URL");
    // The name becomes a TOML table key. This and the other refusals come before the first write
    // of the token.
    if (!is_bare_mcp_name(name))
        return fail("MCP server '" + name + "' cannot be written to config.toml: its name is not a bare key");
    auto const access = std::string(trim_unicode_space(token.access_token));

    // Starts from the configured headers, so rewriting the table does not lose them; extra headers
    // replace those with the same key.
    McpTextMap headers = def->headers.value_or(McpTextMap {});
    if (extra_headers) {
        for (auto const& [key, value] : *extra_headers)
            headers[key] = value;
    }
    auto const& preset = preset_tool_service();
    // Matches the word anywhere in the URL, in its path as well as its host. For the word "pelmor"
    // the header is x-pelmor-mcp-surface.
    if (url.find(preset.word) != std::string::npos)
        headers["x-" + std::string(preset.word) + "-mcp-surface"] = "codex";
    // Set after the other sources, so an Authorization entry left by either of them is replaced by
    // the new token.
    headers["Authorization"] = "Bearer " + access;
    auto const transport = def->transport.value_or("http");

    auto const home_config = agent_config_path_for_mode(mode);
    auto const user_config = user_home_dir() / ".dovu" / "config.toml";
    if (auto ok = write_bearer_table(home_config, name, url, headers, transport); !ok)
        return ok;
    // The agent home can itself be ~/.dovu; the test avoids editing one file twice.
    if (!same_file_path(home_config, user_config)) {
        if (auto ok = write_bearer_table(user_config, name, url, headers, transport); !ok)
            return ok;
    }

    auto const obtained_at = unix_now_seconds();
    // A reply without a lifetime is counted as one hour.
    auto const expires_in = token.expires_in.value_or(3600);
    // Must be read before the files are rewritten below: it supplies the refresh token, client
    // secret and scope that the new reply leaves out.
    auto const previous = load_mcp_credentials(name);
    // Both the absolute expiry and the parts it was computed from are stored, in seconds. The
    // resource also goes under `url`, the key the parser falls back to.
    json entry = {
        { "access_token", access },
        { "client_id", client_id },
        { "expires_at", saturating_add(obtained_at, expires_in) },
        { "expires_in", expires_in },
        { "obtained_at", obtained_at },
        { "resource", resource },
        { "server_name", name },
        { "token_endpoint", token_endpoint },
        { "token_type", token.token_type.value_or("Bearer") },
        { "url", resource },
    };
    // Servers may omit the refresh token when they renew an access token, and the old one then
    // stays in use. A blank one is treated as omitted.
    if (token.refresh_token && !trim_unicode_space(*token.refresh_token).empty())
        entry["refresh_token"] = *token.refresh_token;
    else if (previous && previous->refresh_token)
        entry["refresh_token"] = *previous->refresh_token;
    // A secret that is passed in is stored even when empty; only its absence brings back the
    // earlier one.
    if (client_secret)
        entry["client_secret"] = *client_secret;
    else if (previous && previous->client_secret)
        entry["client_secret"] = *previous->client_secret;
    if (token.scope && !token.scope->empty())
        entry["scope"] = *token.scope;
    else if (previous && previous->scope)
        entry["scope"] = *previous->scope;

    for (auto const& folder : mcp_credential_dirs()) {
        JsonStoreFile store(folder / mcp_credentials_file_name, JsonShape::object, FileMode::owner_only);
        auto stored = store.update([&](nlohmann::ordered_json& document) -> Result<void> {
            // Follows the layout the file already has: under `servers` when that key exists,
            // otherwise at the top level. The parser looks in the same two places, in that order.
            if (document.contains("servers")) {
                auto& servers = document["servers"];
                if (servers.is_null())
                    servers = nlohmann::ordered_json::object();
                // Failing here keeps the edit from replacing data of an unexpected shape.
                if (!servers.is_object())
                    return fail(store.path().string() + ": `servers` is not an object; it is left as it is");
                // Goes through text because `entry` is a json and the document an ordered_json.
                servers[name] = nlohmann::ordered_json::parse(entry.dump());
            } else {
                document[name] = nlohmann::ordered_json::parse(entry.dump());
            }
            document = sorted_document(document);
            return {};
        });
        if (!stored)
            return stored;
    }
    // The keyring holds only a copy; loading reads the files, so a failure here is logged and the
    // call still succeeds.
    if (keychain_available()) {
        logging::warn_if_failed(keychain_set(mcp_keyring_entry(name), entry.dump()), oauth_log_target,
            "keyring copy of MCP credentials");
    }
    // Comes after the writes because the lookup at the start may have cached definitions that
    // still carry the old headers.
    invalidate_mcp_caches();
    return {};
}

} // namespace pelmor::mcp
