/*
 * Replaces the images mentioned in a prompt with written descriptions when the main model cannot
 * take images itself. The official side job is tried first, with one request for all images; if it
 * gives no description, each image is sent over HTTP to the model chosen in the image_description
 * slot. The outcomes are gathered as `VisionEntry` pieces, joined, placed after the user's text
 * and stripped of image mentions once more. The only state shared between calls is the protocol
 * job, which is guarded by a mutex.
 */
#include "agent/aux_models/host_vision_describe.hpp"

#include "agent/aux_models/aux_runs.hpp"
#include "agent/aux_models/aux_slots.hpp"
#include "agent/aux_models/official_home.hpp"
#include "agent/aux_models/vision_rules.hpp"
#include "agent/config/provider_config.hpp"
#include "agent/config/toml_lines.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/http/http_client.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/secrets/redact.hpp"
#include "platform/file_read.hpp"
#include "store/path_scope.hpp"

#include <openssl/evp.h>

#include <mutex>

namespace pelmor {

namespace {

    constexpr std::string_view describe_prompt
        = "Describe this image thoroughly for a coding agent: UI text, layout, errors, code, diagrams, colors, and any "
          "actionable detail. Use the same language as any visible UI text when possible. Be concrete; do not "
          "refuse.";
    // Stands between the user's text and the descriptions. It brings its own blank lines, which is
    // why trailing newlines are cut from the user's text before joining.
    constexpr std::string_view vision_header
        = "\n\n[Host vision — image pixels were NOT sent to the main model. Use the descriptions below; do not claim "
          "you cannot see the image. Do NOT call vision_describe again unless a description block is missing or "
          "failed.]\n\n";
    // Applies to each HTTP request, so several images may together take several times as long.
    constexpr auto vision_request_limit = std::chrono::seconds(90);

    // Guards `protocol_job`. It is held just long enough to set or copy the job, never while the
    // job runs.
    std::mutex protocol_job_mutex;
    OfficialVisionJob protocol_job;

    // One piece of the descriptions, and whether it describes (the run's outcome, not its words).
    struct VisionEntry {
        std::string text;
        bool description = false;
    };

    // Everything one HTTP request needs, settled once and then used for all images of the prompt.
    struct ImageRoute {
        std::string base_url;
        std::string model;
        std::string api_key;
        std::string api_backend;
    };

    std::string standard_base64(std::string_view bytes)
    {
        // Four characters for every three bytes begun: 5 bytes give 4 * (7 / 3) = 8. The encoder
        // also writes a closing NUL after those, which lands on the string's own terminator.
        std::string out(4 * ((bytes.size() + 2) / 3), '\0');
        auto written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
            reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(written));
        return out;
    }

    std::string image_mime(std::string_view path)
    {
        // The directory is cut off first so that a dot in it is not taken for an extension:
        // "a.b/shot" has none and falls to PNG, while "a.b/shot.JPG" gives "jpg".
        auto slash = path.find_last_of("/\\");
        auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        auto dot = name.rfind('.');
        auto ext = dot == std::string_view::npos ? std::string() : ascii_lower(name.substr(dot + 1));
        if (ext == "jpg" || ext == "jpeg")
            return "image/jpeg";
        if (ext == "gif")
            return "image/gif";
        if (ext == "bmp")
            return "image/bmp";
        if (ext == "webp")
            return "image/webp";
        if (ext == "svg")
            return "image/svg+xml";
        return "image/png";
    }

    // The first table with the id decides. If it lacks the key or holds an empty value the result
    // is nullopt, and later tables of the same id are not searched.
    std::optional<std::string> table_value(std::string_view text, std::vector<ModelTable> const& tables,
        std::string_view id, std::string_view key)
    {
        for (auto const& table : tables) {
            if (table.id != id)
                continue;
            auto found = table.keys.find(std::string(key));
            if (found != table.keys.end() && !found->second.empty())
                return found->second;
            return std::nullopt;
        }
        (void)text;
        return std::nullopt;
    }

    // Turns the image slot into an endpoint, or nullopt when the slot is unset, its table in
    // config.toml has no api_key, or a custom id has no provider with a base URL.
    std::optional<ImageRoute> resolve_image_route(std::string_view text, ProviderConfig const& config)
    {
        auto choice = normalize_aux_model_choice(toml_read_section_value(text, "models", "image_description").value_or(""));
        if (!choice)
            return std::nullopt;
        auto tables = parse_model_tables(text);
        auto key = table_value(text, tables, *choice, "api_key");
        if (!key)
            return std::nullopt;
        // The official model needs no provider entry: a missing base_url or api_backend in its
        // table is filled with the service URL and "responses".
        if (*choice == official_model_id) {
            return ImageRoute { table_value(text, tables, *choice, "base_url").value_or(model_service_base_url()),
                std::string(official_model_id), *key,
                table_value(text, tables, *choice, "api_backend").value_or("responses") };
        }
        auto entry = std::ranges::find(config.providers, *choice, &ProviderEntry::id);
        if (entry == config.providers.end() || trim_unicode_space(entry->base_url).empty())
            return std::nullopt;
        // The URL and model come from the provider entry, with the slot's id standing in for a
        // blank model. For the backend, the table's value goes before the entry's.
        return ImageRoute { entry->base_url, trim_unicode_space(entry->model).empty() ? *choice : entry->model, *key,
            table_value(text, tables, *choice, "api_backend").value_or(entry->api_backend) };
    }

    // Finds the answer's text in either reply shape. For the responses backend it tries
    // output_text, then the text parts of the output items joined by newlines, and finally the
    // chat shape. An empty result means no text was found.
    std::string response_text(nlohmann::json const& body, bool responses)
    {
        if (responses && body.is_object()) {
            if (auto found = body.find("output_text"); found != body.end() && found->is_string()) {
                auto trimmed = trim_unicode_space(found->get_ref<std::string const&>());
                if (!trimmed.empty())
                    return std::string(trimmed);
            }
            std::string joined;
            if (auto output = body.find("output"); output != body.end() && output->is_array()) {
                for (auto const& item : *output) {
                    if (!item.is_object() || !item.contains("content") || !item["content"].is_array())
                        continue;
                    for (auto const& part : item["content"]) {
                        if (part.is_object() && part.contains("text") && part["text"].is_string()) {
                            if (!joined.empty())
                                joined += "\n";
                            joined += part["text"].get<std::string>();
                        }
                    }
                }
            }
            auto trimmed = trim_unicode_space(joined);
            if (!trimmed.empty())
                return std::string(trimmed);
        }
        auto pointer = nlohmann::json::json_pointer("/choices/0/message/content");
        // The pointer is tested before it is read, so a reply without choices gives an empty
        // result and not an exception.
        if (body.is_object() && body.contains(pointer) && body[pointer].is_string()) {
            auto trimmed = trim_unicode_space(body[pointer].get_ref<std::string const&>());
            if (!trimmed.empty())
                return std::string(trimmed);
        }
        return {};
    }

    // One image over HTTP: the description, or the failure text.
    Result<std::string> describe_over_http(std::string const& path, ImageRoute const& route)
    {
        // The path is resolved against the allowed scope before the file is opened. The resolved
        // path is used for opening; messages and the MIME type use the path as given.
        auto scoped = resolve_scoped_path(path);
        if (!scoped)
            return fail("stat " + path + ": " + scoped.error().message);
        auto file = platform::ReadableFile::open(*scoped);
        if (!file)
            return fail("stat " + path + ": " + file.error().text);
        auto size = file->current_size();
        if (!size)
            return fail("stat " + path + ": " + size.error().text);
        if (*size > host_vision_max_image_bytes)
            return fail("image too large (" + std::to_string(*size) + " bytes > "
                + std::to_string(host_vision_max_image_bytes) + ")");
        // The limit is passed again because the file can grow between the size check and the read.
        auto bytes = file->read_all(host_vision_max_image_bytes);
        if (!bytes)
            return fail("read " + path + ": " + bytes.error().text);
        auto data_url = "data:" + image_mime(path) + ";base64," + standard_base64(*bytes);
        auto base = std::string(trim_unicode_space(route.base_url));
        // A base ending in "/v1//" becomes "/v1", so the joined URL has a single slash before
        // "responses" or "chat/completions".
        while (base.ends_with('/'))
            base.pop_back();
        // Only this exact value selects the responses format; every other backend gets a chat
        // completions request. The choice must stay the same for the body, the URL and the reading
        // of the reply.
        bool const responses = route.api_backend == "responses";
        nlohmann::json body;
        if (responses) {
            body = { { "model", route.model },
                { "input",
                    nlohmann::json::array({ { { "role", "user" },
                        { "content",
                            nlohmann::json::array({ { { "type", "input_text" }, { "text", describe_prompt } },
                                { { "type", "input_image" }, { "image_url", data_url } } }) } } }) } };
        } else {
            // Same content as above in the chat shape, where the image URL sits inside an object
            // and is not a plain string.
            body = { { "model", route.model },
                { "messages",
                    nlohmann::json::array({ { { "role", "user" },
                        { "content",
                            nlohmann::json::array({ { { "type", "text" }, { "text", describe_prompt } },
                                { { "type", "image_url" }, { "image_url", { { "url", data_url } } } } }) } } }) } };
        }
        auto options = default_http_client_options("pelmor-gui");
        options.total_timeout = vision_request_limit;
        HttpRequest request;
        request.url = base + (responses ? "/responses" : "/chat/completions");
        request.method = HttpMethod::post;
        request.headers = { { "Authorization", "Bearer " + route.api_key } };
        request.body = HttpJsonBody { std::move(body) };
        auto response = http_send(options, request, 16u << 20);
        if (!response)
            return fail("vision request: " + response.error().message);
        if (!http_success(response->status)) {
            // Services echo keys back: the quoted body goes out with every secret masked.
            auto body_text = redact_secrets_in_text(response->body);
            // The route's own key is also masked by exact match. The test for an empty key is
            // needed because searching for an empty string always succeeds, and the loop would
            // never end.
            for (std::size_t at; !route.api_key.empty() && (at = body_text.find(route.api_key)) != std::string::npos;)
                body_text.replace(at, route.api_key.size(), "***");
            // Shortened only after masking; cutting first could leave part of a key that no longer
            // matches.
            return fail("vision HTTP " + http_status_text(response->status) + ": " + std::string(first_chars(body_text, 280)));
        }
        // Parsing is told not to throw, so a malformed reply shows up as a discarded value and
        // becomes an ordinary failure.
        auto parsed = nlohmann::json::parse(response->body, nullptr, false);
        if (parsed.is_discarded())
            return fail("vision json: the answer is not JSON");
        auto text = response_text(parsed, responses);
        if (text.empty())
            return fail("vision response had no text");
        return text;
    }

    // The path is an attribute of the block: a quote, ampersand or angle bracket in a file name
    // would otherwise end it early or open a tag of its own.
    std::string description_block(std::string const& path, std::string const& body)
    {
        std::string attribute;
        attribute.reserve(path.size());
        for (char c : path) {
            switch (c) {
            case '"': attribute += "&quot;"; break;
            case '&': attribute += "&amp;"; break;
            case '<': attribute += "&lt;"; break;
            case '>': attribute += "&gt;"; break;
            default: attribute.push_back(c);
            }
        }
        return "<image_description path=\"" + attribute + "\">\n" + body + "\n</image_description>";
    }

} // namespace

// Replaces the job used by later calls. A call that has already copied the old job finishes with
// it, and an empty job sends calls straight to the headless run.
void set_official_protocol_side_job(OfficialVisionJob job)
{
    std::lock_guard lock(protocol_job_mutex);
    protocol_job = std::move(job);
}

// Asks the official model through the protocol job if one is set, and otherwise, or when that job
// fails, through a headless run. A blank prompt or missing credentials fail before either is
// tried.
Result<std::string> official_side_job_with_fallback(std::string const& prompt, SideJobProgressFn const& progress)
{
    auto const log = logging::logger("host_vision");
    if (trim_unicode_space(prompt).empty())
        return fail(Errc::invalid_argument, "prompt is empty");
    if (!official_aux_credentials_available())
        return fail("official aux unavailable: run `pelmor login` or set official API key in Settings → Account");
    OfficialVisionJob job;
    {
        // Copied under the lock and called outside it, so a slow job does not block
        // `set_official_protocol_side_job`.
        std::lock_guard lock(protocol_job_mutex);
        job = protocol_job;
    }
    if (job) {
        auto answer = job(prompt, progress);
        if (answer)
            return answer;
        log->warn("ACP side-channel failed ({}); falling back to dovu -p", answer.error().message);
        // Tells the listener that the work goes on by another way, since the first failure is not
        // returned to the caller.
        if (progress)
            progress(SideJobProgress { "switching transport…", std::nullopt, "in_progress" });
    }
    return run_official_aux_headless(prompt, 4, std::chrono::seconds(150), std::chrono::seconds(150));
}

HostVisionResult host_vision_describe_images(std::string const& prompt, SideJobProgressFn const& progress)
{
    return host_vision_describe_images(prompt, progress, official_side_job_with_fallback);
}

// Does the work for both overloads; `official` is a parameter so that the caller can choose the
// official transport. It is called without a test for emptiness, so it must hold a function.
HostVisionResult host_vision_describe_images(
    std::string const& prompt, SideJobProgressFn const& progress, OfficialVisionJob const& official)
{
    auto const log = logging::logger("host_vision");
    HostVisionResult result;
    result.prompt = prompt;
    auto text = read_agent_home_config_text();
    auto config = load_provider_config();
    // If the config cannot be loaded or the main model needs no help, the prompt goes back
    // unchanged and `applied` is not set.
    if (!config || !main_model_needs_host_vision(text, *config))
        return result;
    auto paths = extract_at_mentioned_paths(prompt);
    auto user_text = strip_image_mentions(prompt).text;
    if (paths.empty()) {
        result.prompt = user_text;
        return result;
    }
    // Only the first images up to the cap are described. With a cap of 4 and 6 paths, 4 are
    // handled and the note further down reports 2 omitted.
    std::vector<std::string> handled(paths.begin(), paths.begin() + std::min(paths.size(), host_vision_image_cap));
    std::vector<VisionEntry> entries;

    if (official_aux_credentials_available()) {
        auto side_prompt = image_description_prompt(handled, std::nullopt);
        // A failure to build the prompt is turned into the same kind of error as a failed job, so
        // both take the path to the HTTP fallback.
        auto answer = side_prompt ? official(*side_prompt, progress) : Result<std::string>(std::unexpected(side_prompt.error()));
        if (answer) {
            log->info("official ACP vision ok chars={}", answer->size());
            entries.push_back({ *answer, true });
        } else {
            log->warn("official vision failed: {}", answer.error().message);
            entries.push_back({ "[official vision failed: " + answer.error().message + "]", false });
        }
    }
    bool const official_described = std::ranges::any_of(entries, &VisionEntry::description);
    if (!official_described) {
        // The official failure note is dropped here, as the fallback supplies its own entries; the
        // reason remains in the log.
        entries.clear();
        if (auto route = resolve_image_route(text, *config)) {
            // Each image has its own request and its own entry, so one failure does not cost the
            // descriptions of the others.
            for (auto const& path : handled) {
                auto described = describe_over_http(path, *route);
                if (described) {
                    log->info("host vision ok path={} chars={} via {}", path, described->size(), route->model);
                    entries.push_back({ description_block(path, *described), true });
                } else {
                    log->warn("host vision failed path={}: {}", path, described.error().message);
                    // A failed image keeps its block, so the main model sees which path is missing
                    // a description, but the entry does not count as one.
                    entries.push_back({ description_block(path, "[vision failed: " + described.error().message + "]"), false });
                }
            }
        } else {
            std::string note = "[Images not described — sign in with Pelmor (official aux) or set Model layers "
                               "image_description. Paths:\n";
            // Lists every mentioned path, including those beyond the cap.
            for (std::size_t i = 0; i < paths.size(); ++i)
                note += (i ? "\n- " : "- ") + paths[i];
            entries.push_back({ note + "]", false });
        }
    }
    if (paths.size() > host_vision_image_cap)
        entries.push_back({ "[Note: " + std::to_string(paths.size() - host_vision_image_cap)
                + " more image(s) omitted from host vision (cap " + std::to_string(host_vision_image_cap) + ")]",
            false });
    while (user_text.ends_with('\n'))
        user_text.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i)
            joined += "\n\n";
        joined += entries[i].text;
    }
    auto described_text = annotate_image_mentions(joined);
    result.described = std::ranges::any_of(entries, &VisionEntry::description);
    // Counts the images handled, not the descriptions that succeeded; a single success is enough
    // for `described`.
    result.summary = result.described ? std::to_string(handled.size()) + " image(s)" : "unavailable";
    // Only this detail text is shortened; the prompt below gets the descriptions in full.
    result.detail = std::string(first_chars(described_text, 8000));
    // Without any user text the descriptions stand alone and the header is left out.
    auto full = trim_unicode_space(user_text).empty() ? described_text
                                                      : user_text + std::string(vision_header) + described_text;
    // Descriptions are written by a model and may themselves contain image mentions, so the joined
    // text is stripped again before it becomes the main prompt.
    auto sanitized = strip_image_mentions(full);
    if (!sanitized.paths.empty())
        log->warn("stripped {} residual image @path(s) before main prompt", sanitized.paths.size());
    // Stripping can leave nothing, and the main model should not receive a blank prompt.
    if (trim_unicode_space(sanitized.text).empty())
        sanitized.text = "[Image attached — description unavailable after sanitize.]";
    result.prompt = annotate_image_mentions(sanitized.text);
    // Set even when no image could be described, because the prompt has been rewritten either way;
    // `described` tells the two cases apart.
    result.applied = true;
    return result;
}

} // namespace pelmor
