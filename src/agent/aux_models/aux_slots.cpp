/*
 * Reads and edits the auxiliary model slots in the agent home's config.toml, together with the
 * provider table of the official model. The three changing commands refuse shared mode, then give
 * `write_slot_edit` a callback that turns the current text into a new text plus a list of promised
 * changes. They end in `build_models_aux_view`, which runs the repair before it reads the
 * settings, the provider config and the file, so its result shows the state after the edit. Text
 * and promises travel together in `SlotTextEdit`, and a step that alters one must record the
 * other.
 */
#include "agent/aux_models/aux_slots.hpp"

#include "agent/aux_models/vision_rules.hpp"
#include "agent/config/config_writer.hpp"
#include "agent/config/providers.hpp"
#include "agent/config/toml_lines.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "foundation/secrets/secrets_file.hpp"
#include "foundation/settings/settings.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "platform/env.hpp"

#include <array>

namespace pelmor {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view default_model_service = "https://api.pelmor.dev/v1";
    constexpr std::string_view official_label = "Official · pelmor-2.1";

    // Ties a slot's TOML key to its name in the view and to its member in `AuxModelSlots`, so that
    // reading, writing and showing the slots can be plain loops over one table.
    struct SlotKey {
        std::string_view toml;
        std::string_view view;
        std::string AuxModelSlots::* field;
    };
    // The order is part of the contract: `set_models_aux_slots` pairs its array of choices with
    // this table by index, so a slot added or moved here must be added or moved there too.
    constexpr std::array<SlotKey, 4> slot_keys = { {
        { "image_description", "imageDescription", &AuxModelSlots::image_description },
        { "web_search", "webSearch", &AuxModelSlots::web_search },
        { "session_summary", "sessionSummary", &AuxModelSlots::session_summary },
        { "prompt_suggestion", "promptSuggestion", &AuxModelSlots::prompt_suggestion },
    } };

    // A text and what its edits promise, for the config writer's check.
    struct SlotTextEdit {
        std::string text;
        // Each entry is a key path with the quoted value it must end up with, or nullopt for a key
        // that must be gone.
        std::vector<TomlChange> changes;
    };

    // Edits the text and records the promise from the same quoted value, so the two cannot differ.
    // The promised path has three parts, with the model id as one part even though it holds a dot.
    void set_official_key(SlotTextEdit& edit, std::string_view key, std::string_view value)
    {
        auto quoted = quote_toml_string(value);
        edit.text = toml_set_section_key(edit.text, official_table_section(), key, quoted, false);
        edit.changes.push_back({ { "model", std::string(official_model_id), std::string(key) }, quoted });
    }

    void upsert_official_table(SlotTextEdit& edit, std::optional<std::string> const& key)
    {
        set_official_key(edit, "model", official_model_id);
        set_official_key(edit, "name", "Dovu 4.5");
        set_official_key(edit, "base_url", model_service_base_url());
        set_official_key(edit, "api_backend", "responses");
        // A missing or blank key adds no api_key edit, so a key line already in the table is left
        // as it was.
        if (key && !trim_unicode_space(*key).empty())
            set_official_key(edit, "api_key", trim_unicode_space(*key));
    }

    // One slot set to a choice: a model id is its quoted value, the main model removes the line.
    void set_slot_choice(SlotTextEdit& edit, std::string_view slot, std::string_view choice)
    {
        // Normalizing decides between the two edits: " Auto " gives nullopt and falls through to
        // the removal below, while " my-model " is written as the quoted, trimmed id.
        if (auto model = normalize_aux_model_choice(choice)) {
            auto quoted = quote_toml_string(*model);
            edit.text = toml_set_section_key(edit.text, "models", slot, quoted, false);
            edit.changes.push_back({ { "models", std::string(slot) }, quoted });
            return;
        }
        edit.text = edit_models_section(edit.text, slot);
        // The removal is promised even when the slot had no line, since an absent key satisfies it
        // just as well.
        edit.changes.push_back({ { "models", std::string(slot) }, std::nullopt });
    }

    // Gives the changing commands their path, or the shared mode refusal before any config is read
    // or edited.
    Result<fs::path> writable_config_path()
    {
        auto settings = load_app_settings();
        if (is_shared_data_mode(settings.session_data_mode))
            return fail(Errc::failed, std::string(shared_mode_write_refusal));
        return agent_home_config_path_for_write(settings.session_data_mode);
    }

    // Adapts a slot callback to the config writer. `change` gets the text the writer holds, not
    // one read earlier, and its error is handed back in place of a new text.
    Result<ConfigWritten> write_slot_edit(
        fs::path const& path, std::function<Result<SlotTextEdit>(std::string_view)> const& change)
    {
        return edit_config_file(path, [&](std::string_view current) -> Result<ConfigTextEdit> {
            auto edit = PELMOR_TRY(change(current));
            return ConfigTextEdit { std::move(edit.text), std::move(edit.changes) };
        });
    }

    // Tells whether the official table could serve a slot: its base_url must contain the current
    // service host, and it needs a non-empty api_key unless the active route is "official", which
    // stands in for the key.
    bool official_table_usable(std::string_view text, std::string_view route)
    {
        auto keys = official_table_keys(text);
        if (!keys)
            return false;
        auto base = keys->find("base_url");
        if (base == keys->end() || base->second.find(model_service_host()) == std::string::npos)
            return false;
        auto key = keys->find("api_key");
        return (key != keys->end() && !key->second.empty()) || route == "official";
    }

} // namespace

std::string model_service_base_url()
{
    // The variable is looked up on every call, and one that holds only blanks counts as unset.
    if (auto value = platform::env_text_nonempty("PELMOR_GUI_MODEL_SERVICE_URL")) {
        auto trimmed = trim_unicode_space(*value);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::string(default_model_service);
}

std::string model_service_host()
{
    auto const base = model_service_base_url();
    std::string_view url = base;
    // With the default URL the scheme mark is found at 5, so the rest starts at 8 and is cut at
    // its first slash, leaving "api.pelmor.dev". A port stays in the result, and a URL without a
    // scheme is taken from its start.
    auto scheme = url.find("://");
    auto rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string official_table_section() { return "model." + quote_toml_string(official_model_id); }

Result<fs::path> agent_home_config_path_for_write(std::string_view session_data_mode)
{
    // Compared trimmed and in lower case, so " Shared " is refused as well.
    if (ascii_lower(trim_unicode_space(session_data_mode)) == "shared")
        return fail(Errc::failed, std::string(shared_mode_write_refusal));
    (void)ensure_app_dirs();
    return agent_home_config_path();
}

std::string read_agent_home_config_text() { return read_to_string_or_empty(agent_home_config_path()); }

AuxModelSlots read_aux_model_slots(std::string_view config_text)
{
    AuxModelSlots slots;
    // A missing key becomes an empty string, so callers cannot tell an absent slot from one set to
    // "".
    for (auto const& slot : slot_keys)
        slots.*slot.field = toml_read_section_value(config_text, "models", slot.toml).value_or("");
    return slots;
}

// Matches the official id exactly apart from surrounding blanks; letter case counts.
bool aux_slots_use_official(AuxModelSlots const& slots)
{
    for (auto const& slot : slot_keys) {
        if (trim_unicode_space(slots.*slot.field) == official_model_id)
            return true;
    }
    return false;
}

std::optional<std::string> normalize_aux_model_choice(std::string_view value)
{
    auto trimmed = trim_unicode_space(value);
    if (trimmed.empty())
        return std::nullopt;
    // Only this copy is lowered for the comparison; a real model id is returned with its own
    // letter case.
    auto lower = ascii_lower(trimmed);
    if (lower == "auto" || lower == "main" || lower == "default")
        return std::nullopt;
    return std::string(trimmed);
}

// Blank keys are folded into nullopt and the rest are trimmed, so callers need a single test for
// "no key".
std::optional<std::string> stored_official_api_key()
{
    auto secrets = load_secrets();
    if (!secrets.official_api_key)
        return std::nullopt;
    auto trimmed = trim_unicode_space(*secrets.official_api_key);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Answers from the secrets file alone. The credential store's flag is taken as it stands and no
// key is fetched, so code that writes the key into the config calls `stored_official_api_key` for
// itself.
bool has_official_api_key_flag()
{
    auto file = read_secrets_file();
    return (file.official_api_key && !file.official_api_key->empty()) || file.keychain_has_official;
}

// Compares parsed ids rather than header text. The first matching table wins, and its keys are
// moved out of the local parse result.
std::optional<TableKeys> official_table_keys(std::string_view config_text)
{
    for (auto& table : parse_model_tables(config_text)) {
        if (table.id == official_model_id)
            return std::move(table.keys);
    }
    return std::nullopt;
}

Result<std::string> upsert_official_aux_provider(std::string_view text, std::optional<std::string> const& key)
{
    SlotTextEdit edit { std::string(text), {} };
    upsert_official_table(edit, key);
    // The edits work on lines, so the outcome is checked against the promised changes before it is
    // handed out; on a mismatch the caller gets an error and no text.
    if (!toml_edit_holds(text, edit.text, edit.changes))
        return fail(Errc::unsupported,
            "config.toml: the official provider table cannot be set by a line edit in this file; it is left as it is");
    return std::move(edit.text);
}

Result<std::string> ensure_official_aux_provider(std::string_view text, std::string_view route)
{
    auto key = stored_official_api_key();
    // On the official route a missing key is accepted, and the table is then written without
    // touching api_key.
    if (!key && route != "official")
        return fail(Errc::failed, std::string(official_aux_key_missing));
    return upsert_official_aux_provider(text, key);
}

// Rewrites the official table when a slot points at the official model. It stops silently in
// shared mode, when no slot uses that model, or when there is nothing to write. Failures are not
// returned, so building the view goes on regardless.
void repair_orphaned_official_aux()
{
    auto const log = logging::logger("models_aux");
    auto settings = load_app_settings();
    if (is_shared_data_mode(settings.session_data_mode))
        return;
    auto path = agent_home_config_path_for_write(settings.session_data_mode);
    if (!path)
        return;
    auto text = read_to_string_or_empty(*path);
    if (!aux_slots_use_official(read_aux_model_slots(text)))
        return;
    auto keys = official_table_keys(text);
    // A missing table and a missing base_url both become an empty string, which leads to the
    // branch that looks up the active route.
    auto base = keys && keys->contains("base_url") ? keys->at("base_url") : std::string();
    // Stays empty when the table already names the model service. The callback below uses that to
    // tell refreshing a good table from setting up a missing or misdirected one.
    std::optional<std::string> route;
    if (base.find(model_service_host()) != std::string::npos) {
        if (!stored_official_api_key())
            return;
    } else {
        auto config = load_provider_config();
        if (!config)
            return;
        route = config->active_source;
    }
    // The decision is made again on the text the writer holds under its lock.
    auto written = write_slot_edit(*path, [&](std::string_view current) -> Result<SlotTextEdit> {
        auto const key = stored_official_api_key();
        // With no route the table was already in place, so if the key has gone since the first
        // look, the text goes back as it came with no promised changes.
        if (!route && !key)
            return SlotTextEdit { std::string(current), {} };
        if (route && !key && *route != "official")
            return fail(Errc::failed, std::string(official_aux_key_missing));
        SlotTextEdit edit { std::string(current), {} };
        upsert_official_table(edit, key);
        return edit;
    });
    // The missing key is told apart by its message, and it is the one failure logged here; others
    // are dropped.
    if (!written && written.error().message == official_aux_key_missing)
        log->warn("repair_orphaned_official_aux: {}", written.error().message);
}

// Picks the model that all slots are to use. On the "custom" route a multimodal custom provider
// comes first, then the official model if a key exists, else no target. On any other route the
// official model is the target even without a key, and the reason then changes to
// "official_route".
SaveDovuTarget save_dovu_target(ProviderConfig const& config, bool has_official_api_key)
{
    SaveDovuTarget official { std::string(official_model_id), std::string(official_label), "official_api_key" };
    if (config.active_source == "custom") {
        if (auto custom = multimodal_model_labels(config.providers))
            return { custom->first, custom->second, "custom_multimodal" };
        if (has_official_api_key)
            return official;
        return { std::nullopt, std::nullopt, "none" };
    }
    if (!has_official_api_key)
        official.reason = "official_route";
    return official;
}

std::string edit_models_section(std::string_view text, std::string_view key)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The bound includes the end of the text, so a final newline yields one last empty piece:
    // "a\nb\n" splits into "a", "b" and "". Joining the pieces again brings that newline back.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    bool inside = false;
    bool removed = false;
    std::vector<std::string_view> kept;
    for (auto line : lines) {
        auto trimmed = trim_unicode_space(line);
        if (trimmed.starts_with('[')) {
            // Any line that opens with a bracket ends the section unless it is the `[models]`
            // header itself, so a subtable such as `[models.x]` is outside and its keys are kept.
            inside = trimmed == "[models]";
            kept.push_back(line);
            continue;
        }
        if (inside) {
            auto eq = line.find('=');
            // The whole key left of the equals sign is compared, so removing "web_search" does not
            // touch "web_search_limit".
            auto line_key = trim_unicode_space(eq == std::string_view::npos ? line : line.substr(0, eq));
            if (line_key == key) {
                removed = true;
                continue;
            }
        }
        kept.push_back(line);
    }
    // Without a match the input is returned as it is, not rebuilt from its pieces.
    if (!removed)
        return std::string(text);
    std::string result;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i)
            result.push_back('\n');
        result.append(kept[i]);
    }
    if (text.ends_with('\n') && !result.ends_with('\n'))
        result.push_back('\n');
    return result;
}

// Collects what the settings page shows. The repair has to come first because it may rewrite the
// file read below. An unreadable provider config fails the whole view, while a missing slot or
// default just reads as empty.
Result<nlohmann::ordered_json> build_models_aux_view()
{
    repair_orphaned_official_aux();
    auto settings = load_app_settings();
    bool const shared = is_shared_data_mode(settings.session_data_mode);
    auto config = PELMOR_TRY(load_provider_config());
    auto text = read_agent_home_config_text();
    auto slots = read_aux_model_slots(text);
    auto main_default = toml_read_section_value(text, "models", "default").value_or("");
    bool const has_key = has_official_api_key_flag();
    auto target = save_dovu_target(config, has_key);
    std::string config_path = shared ? (user_home_dir() / ".dovu" / "config.toml").string()
                                     : agent_home_config_path().string();
    bool const text_only = main_model_needs_host_vision(text, config);
    bool vision_ready = false;
    auto image = normalize_aux_model_choice(toml_read_section_value(text, "models", "image_description").value_or(""));
    // With no usable image slot, images depend on the main model, so vision is ready only if that
    // model is not text-only.
    if (!image) {
        vision_ready = !text_only;
    } else if (*image == official_model_id) {
        vision_ready = official_table_usable(text, config.active_source);
    } else {
        // Any other id must belong to a configured provider with a base URL and a key; an id that
        // matches no provider leaves vision not ready.
        vision_ready = std::ranges::any_of(config.providers, [&](ProviderEntry const& entry) {
            return entry.id == *image && !trim_unicode_space(entry.base_url).empty() && entry.has_api_key;
        });
    }
    // Empty means no problem. A code is set only when the main model is text-only and vision is
    // not ready, and it then depends on whether any slot, not just the image one, uses the
    // official model.
    std::string health;
    if (text_only && !vision_ready)
        health = aux_slots_use_official(slots) ? "official_aux_incomplete" : "text_only_no_vision";

    auto options = nlohmann::ordered_json::array();
    auto option = [](std::string id, std::string label, std::string source, std::string hint) {
        nlohmann::ordered_json entry;
        entry["id"] = std::move(id);
        entry["label"] = std::move(label);
        entry["source"] = std::move(source);
        entry["hint"] = std::move(hint);
        return entry;
    };
    options.push_back(option("auto", "Auto (CLI default)", "auto", "Use Pelmor built-in defaults for this task"));
    options.push_back(option(std::string(official_model_id), std::string(official_label), "official",
        "Dovu catalog model (needs official API key when main route is custom)"));
    for (auto const& entry : config.providers) {
        // A provider named "Relay" with model "m1" is shown as "Custom · Relay (m1)". A blank name
        // falls back to the id, and a blank model drops the brackets.
        auto shown = trim_unicode_space(entry.name).empty() ? entry.id : entry.name;
        auto model = trim_unicode_space(entry.model);
        auto label = "Custom · " + shown + (model.empty() ? std::string() : " (" + std::string(model) + ")");
        options.push_back(option(entry.id, std::move(label), "custom", entry.base_url));
    }

    nlohmann::ordered_json view;
    nlohmann::ordered_json slot_view;
    // The slots are shown as stored, without normalizing, so an explicit "auto" in the file stays
    // visible and an unset slot is "".
    for (auto const& slot : slot_keys)
        slot_view[std::string(slot.view)] = slots.*slot.field;
    view["slots"] = std::move(slot_view);
    view["options"] = std::move(options);
    view["sessionDataMode"] = shared ? "shared" : "independent";
    view["writable"] = !shared;
    view["configPath"] = std::move(config_path);
    view["mainDefault"] = std::move(main_default);
    view["activeSource"] = config.active_source;
    view["saveDovuTarget"] = target.target ? nlohmann::ordered_json(*target.target) : nlohmann::ordered_json(nullptr);
    view["saveDovuLabel"] = target.label ? nlohmann::ordered_json(*target.label) : nlohmann::ordered_json(nullptr);
    view["saveDovuReason"] = target.reason;
    view["healthCode"] = std::move(health);
    view["visionReady"] = vision_ready;
    view["mainTextOnly"] = text_only;
    view["hasOfficialApiKey"] = has_key;
    return view;
}

// A choice that is absent leaves its slot alone, while a blank or "auto" choice removes the slot's
// line. All edits go into one write, so a refusal for a missing key discards the slot changes too.
Result<nlohmann::ordered_json> set_models_aux_slots(AuxSlotChoices const& choices)
{
    auto path = PELMOR_TRY(writable_config_path());
    auto config = PELMOR_TRY(load_provider_config());
    // Same order as `slot_keys`, since the loop below uses one index for both.
    std::array<std::optional<std::string> const*, 4> given
        = { &choices.image_description, &choices.web_search, &choices.session_summary, &choices.prompt_suggestion };
    PELMOR_TRY(write_slot_edit(path, [&](std::string_view current) -> Result<SlotTextEdit> {
        SlotTextEdit edit { std::string(current), {} };
        bool chose_official = false;
        for (std::size_t i = 0; i < slot_keys.size(); ++i) {
            if (!*given[i])
                continue;
            set_slot_choice(edit, slot_keys[i].toml, **given[i]);
            chose_official = chose_official || normalize_aux_model_choice(**given[i]) == official_model_id;
        }
        // Looks at the edited text as well as the choices, so a slot left on the official model by
        // an earlier edit also brings the table up to date.
        if (chose_official || aux_slots_use_official(read_aux_model_slots(edit.text))) {
            auto key = stored_official_api_key();
            if (!key && config.active_source != "official")
                return fail(Errc::failed, std::string(official_aux_key_missing));
            upsert_official_table(edit, key);
        }
        return edit;
    }));
    return build_models_aux_view();
}

Result<nlohmann::ordered_json> apply_save_dovu_slots()
{
    auto path = PELMOR_TRY(writable_config_path());
    auto config = PELMOR_TRY(load_provider_config());
    auto target = save_dovu_target(config, has_official_api_key_flag());
    if (!target.target)
        return fail(Errc::failed,
            "no multimodal target for Save Dovu (reason=" + target.reason
                + "): add an official API key or a Dovu-capable custom provider");
    PELMOR_TRY(write_slot_edit(path, [&](std::string_view current) -> Result<SlotTextEdit> {
        SlotTextEdit edit { std::string(current), {} };
        // A custom target already has its provider, so only the official one needs its table.
        // Table and slots are in the same edit, so the slots are not written if the key check
        // fails.
        if (*target.target == official_model_id) {
            auto key = stored_official_api_key();
            if (!key && config.active_source != "official")
                return fail(Errc::failed, std::string(official_aux_key_missing));
            upsert_official_table(edit, key);
        }
        for (auto const& slot : slot_keys)
            set_slot_choice(edit, slot.toml, *target.target);
        return edit;
    }));
    return build_models_aux_view();
}

// Removes the slot lines and nothing else: the default model in `[models]` and the official table
// stay. That is why no key or provider config is needed here.
Result<nlohmann::ordered_json> reset_models_aux_slots()
{
    auto path = PELMOR_TRY(writable_config_path());
    PELMOR_TRY(write_slot_edit(path, [&](std::string_view current) -> Result<SlotTextEdit> {
        SlotTextEdit edit { std::string(current), {} };
        for (auto const& slot : slot_keys) {
            edit.text = edit_models_section(edit.text, slot.toml);
            edit.changes.push_back({ { "models", std::string(slot.toml) }, std::nullopt });
        }
        return edit;
    }));
    return build_models_aux_view();
}

} // namespace pelmor
