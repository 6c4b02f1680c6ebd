#include "agent/aux_models/aux_runs.hpp"

#include "agent/aux_models/aux_slots.hpp"
#include "agent/aux_models/official_home.hpp"
#include "agent/aux_models/vision_rules.hpp"
#include "agent/config/provider_config.hpp"
#include "agent/config/toml_lines.hpp"
#include "agent/locate/cli_probe.hpp"
#include "core/new_id.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/child_run/child_run.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/settings/settings.hpp"
#include "store/path_scope.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace pelmor {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view x_domain = "x.com";

    std::mutex aux_stop_mutex;
    std::stop_source aux_stop;

    // At most official_aux_parallel_runs official runs at once; a wait for a free place ends
    // with the run's own time limit.
    class OfficialRunSlots {
    public:
        bool acquire(std::chrono::milliseconds wait)
        {
            std::unique_lock lock(m_mutex);
            if (!m_free.wait_for(lock, wait, [&] { return m_running < official_aux_parallel_runs; }))
                return false;
            ++m_running;
            return true;
        }
        void release()
        {
            {
                std::lock_guard lock(m_mutex);
                --m_running;
            }
            m_free.notify_one();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_free;
        std::size_t m_running = 0;
    };
    OfficialRunSlots official_run_slots;

    struct RunTexts {
        std::string_view target;
        std::string_view spawn;
        std::string_view empty;
        std::string_view failed;
        std::string_view timeout;
        std::string_view too_much;
        std::size_t stderr_chars;
    };
    constexpr RunTexts aux_texts { "models_aux", "aux headless spawn: ", "aux headless empty stdout: ",
        "aux headless failed: ", "aux headless timed out after ", "aux headless output too large: ", 400 };
    constexpr RunTexts official_texts { "official_aux", "official aux spawn: ", "official aux empty: ",
        "official aux failed: ", "official aux timed out after ", "official aux output too large: ", 500 };

    std::string seconds_text(std::chrono::duration<double> elapsed)
    {
        auto text = fmt::format("{:.9f}", elapsed.count());
        while (text.ends_with('0'))
            text.pop_back();
        if (text.ends_with('.'))
            text.pop_back();
        return text + "s";
    }

    // A prompt that begins with "-" would be read as an option: a leading blank keeps it a value.
    std::string prompt_argument(std::string_view prompt)
    {
        if (prompt.starts_with('-'))
            return " " + std::string(prompt);
        return std::string(prompt);
    }

    struct HeadlessRun {
        std::string program;
        std::vector<std::string> arguments;
        std::vector<platform::EnvChange> env;
        std::string model;
        std::size_t prompt_bytes = 0;
        std::chrono::duration<double> slow_after;
        std::chrono::milliseconds time_limit;
    };

    Result<std::string> run_headless_child(HeadlessRun const& run, RunTexts const& texts)
    {
        auto const log = logging::logger(texts.target);
        auto scratch = AuxScratchFolder::make();
        if (!scratch)
            return fail(Errc::io, std::string(texts.spawn) + scratch.error().message);
        ChildCommand command;
        command.program = run.program;
        command.arguments = run.arguments;
        command.env = run.env;
        command.working_folder = scratch->path();
        command.proxy = ChildProxy::child;
        platform::RunOptions options;
        options.time_limit = run.time_limit;
        options.stdout_cap = aux_stdout_cap;
        options.stderr_cap = aux_stderr_cap;
        options.end_when_capped = true;
        options.stop = aux_runs_stop_token();
        auto const started = std::chrono::steady_clock::now();
        auto ran = run_child_observed(command, options);
        auto const elapsed = std::chrono::steady_clock::now() - started;
        if (!ran)
            return fail(Errc::io, std::string(texts.spawn) + ran.error().message);
        if (elapsed > run.slow_after) {
            if (texts.target == "models_aux")
                log->warn("aux headless slow model={} elapsed={}", run.model, seconds_text(elapsed));
            else
                log->warn("headless slow elapsed={}", seconds_text(elapsed));
        }
        if (ran->end == platform::RunEnd::timed_out)
            return fail(Errc::timeout,
                std::string(texts.timeout)
                    + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(run.time_limit).count()) + " s");
        if (ran->stdout_truncated || ran->stderr_truncated)
            return fail(Errc::failed,
                std::string(texts.too_much) + (ran->stdout_truncated ? "standard output" : "standard error")
                    + " passed " + std::to_string((ran->stdout_truncated ? aux_stdout_cap : aux_stderr_cap) >> 20)
                    + " MiB; the run was ended");
        if (ran->end == platform::RunEnd::stopped)
            return fail(Errc::failed, std::string(texts.failed) + "ended: the application is quitting");
        auto out = ran->stdout_text();
        if (!trim_unicode_space(out).empty())
            return out;
        auto err = std::string(first_chars(ran->stderr_text(), texts.stderr_chars));
        if (ran->status.success())
            return fail(Errc::failed, std::string(texts.empty) + err);
        return fail(Errc::failed, std::string(texts.failed) + err);
    }

    std::vector<std::string> print_arguments(std::string_view prompt, std::string_view model, std::uint32_t turns)
    {
        return { "--no-auto-update", "-p", prompt_argument(prompt), "-m", std::string(model), "--always-approve",
            "--max-turns", std::to_string(turns), "--effort", "low", "--output-format", "plain" };
    }

    std::uint32_t clamp_turns(std::uint32_t turns, std::uint32_t most) { return std::clamp<std::uint32_t>(turns, 1, most); }

    std::uint32_t clamp_count(std::optional<std::uint32_t> value, std::uint32_t fallback, std::uint32_t most)
    {
        return std::clamp<std::uint32_t>(value.value_or(fallback), 1, most);
    }

    std::string trimmed_text(std::string_view text) { return std::string(trim_unicode_space(text)); }

    std::chrono::milliseconds seconds(int count) { return std::chrono::seconds(count); }

    // ---- argument reading of the generic tool call

    nlohmann::json const* member(nlohmann::json const& args, std::string_view key)
    {
        if (!args.is_object())
            return nullptr;
        auto found = args.find(std::string(key));
        return found == args.end() ? nullptr : &*found;
    }

    // The first present key decides; a value of the wrong type makes the argument absent.
    std::optional<std::string> text_arg(nlohmann::json const& args, std::initializer_list<std::string_view> keys)
    {
        for (auto key : keys) {
            if (auto const* value = member(args, key))
                return value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> number_arg(nlohmann::json const& args, std::initializer_list<std::string_view> keys)
    {
        for (auto key : keys) {
            if (auto const* value = member(args, key)) {
                if (value->is_number_unsigned())
                    return static_cast<std::uint32_t>(value->get<std::uint64_t>() & 0xFFFFFFFFu);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<std::vector<std::string>> list_arg(nlohmann::json const& args, std::string_view key)
    {
        if (auto const* value = member(args, key); value && value->is_array())
            return json_string_items(*value);
        return std::nullopt;
    }

    std::string normalized_tool_name(std::string_view tool)
    {
        auto name = ascii_lower(trim_unicode_space(tool));
        if (name.size() > 4 && name.starts_with("host_"))
            return name.substr(5);
        if (name.size() > 8 && name.starts_with("official_"))
            return name.substr(9);
        return name;
    }

    std::uint32_t video_duration(std::optional<std::uint32_t> duration) { return duration == 10u ? 10 : 6; }

    // A path handed to a side-job must be a regular file inside the allowed roots.
    Result<void> check_image_file(std::string const& path)
    {
        auto scoped = resolve_scoped_path(path);
        if (!scoped)
            return fail(Errc::invalid_argument,
                scoped.error().message.starts_with("path not allowed") ? "path not allowed: " + path
                                                                       : "not a file: " + path);
        std::error_code ec;
        if (!fs::is_regular_file(*scoped, ec))
            return fail(Errc::invalid_argument, "not a file: " + path);
        return {};
    }

} // namespace

std::optional<std::string> located_aux_cli()
{
    auto settings = load_app_settings();
    // Side-jobs come often and need only the tool's path: not its --version before each run.
    auto located = remembered_cli_path(settings.manual_cli_path);
    if (!located || trim_unicode_space(located->string()).empty())
        return std::nullopt;
    return located->string();
}

Result<AuxScratchFolder> AuxScratchFolder::make()
{
    auto id = new_uuid_v4();
    if (!id)
        return std::unexpected(id.error());
    AuxScratchFolder folder;
    folder.m_path = official_aux_home_dir() / "scratch" / ("run-" + *id);
    std::error_code ec;
    fs::create_directories(folder.m_path, ec);
    if (ec)
        return fail(Errc::io, "aux scratch folder: " + ec.message());
    fs::permissions(folder.m_path, fs::perms::owner_all, fs::perm_options::replace, ec);
    return folder;
}

AuxScratchFolder::AuxScratchFolder(AuxScratchFolder&& other) noexcept
    : m_path(std::exchange(other.m_path, {}))
{
}

AuxScratchFolder::~AuxScratchFolder()
{
    if (m_path.empty())
        return;
    std::error_code ec;
    fs::remove(m_path, ec); // only an empty folder goes
}

Result<std::string> run_aux_headless(std::string_view model_id, std::string_view prompt, std::uint32_t max_turns)
{
    return run_aux_headless_limited(model_id, prompt, AuxRunLimits { max_turns, std::chrono::seconds(180) });
}

Result<std::string> run_aux_headless_limited(std::string_view model_id, std::string_view prompt, AuxRunLimits const& limits)
{
    auto model = trim_unicode_space(model_id);
    if (model.empty())
        return fail(Errc::invalid_argument, "model_id is required");
    if (model.starts_with('-'))
        return fail(Errc::invalid_argument, "model_id must not begin with \"-\"");
    auto text = trim_unicode_space(prompt);
    if (text.empty())
        return fail(Errc::invalid_argument, "prompt is empty");
    auto settings = load_app_settings();
    auto mode = is_shared_data_mode(settings.session_data_mode) ? "shared" : "independent";
    auto home = agent_home_dir(mode);
    auto cli = located_aux_cli();
    if (!cli)
        return fail(Errc::not_found, "dovu CLI not found");
    HeadlessRun run;
    run.program = *cli;
    run.arguments = print_arguments(text, model, clamp_turns(limits.max_turns, 24));
    run.env = { { "PELMOR_HOME", home.string() } };
    run.model = std::string(model);
    run.prompt_bytes = text.size();
    run.slow_after = limits.slow_after;
    run.time_limit = limits.time_limit;
    logging::logger("models_aux")
        ->info("aux headless start model={} home={} prompt_chars={}", run.model, home.string(), run.prompt_bytes);
    return run_headless_child(run, aux_texts);
}

Result<std::string> run_official_aux_headless(std::string_view prompt, std::uint32_t max_turns,
    std::chrono::duration<double> slow_after, std::optional<std::chrono::milliseconds> time_limit)
{
    auto text = trim_unicode_space(prompt);
    if (text.empty())
        return fail(Errc::invalid_argument, "prompt is empty");
    if (!official_aux_credentials_available())
        return fail(Errc::failed,
            "official aux unavailable: run `pelmor login` or set official API key in Settings → Account");
    auto limit = time_limit.value_or(
        std::chrono::duration_cast<std::chrono::milliseconds>(slow_after * 2));
    if (!official_run_slots.acquire(limit))
        return fail(Errc::busy,
            "official aux busy: " + std::to_string(official_aux_parallel_runs) + " side-jobs are running already");
    struct Release {
        ~Release() { official_run_slots.release(); }
    } release;
    auto home = PELMOR_TRY(ensure_official_aux_home());
    auto cli = located_aux_cli();
    if (!cli)
        return fail(Errc::not_found, "pelmor CLI not found");
    HeadlessRun run;
    run.program = *cli;
    run.arguments = print_arguments(text, official_model_id, clamp_turns(max_turns, 32));
    run.env = { { "PELMOR_HOME", home.string() }, { "DOVU_WEB_SEARCH_MODEL", std::string(official_model_id) },
        { "DOVU_IMAGE_DESCRIPTION_MODEL", std::string(official_model_id) } };
    run.model = std::string(official_model_id);
    run.prompt_bytes = text.size();
    run.slow_after = slow_after;
    run.time_limit = limit;
    logging::logger("official_aux")
        ->info("headless start model={} home={} prompt_chars={}", run.model, home.string(), run.prompt_bytes);
    return run_headless_child(run, official_texts);
}

std::stop_token aux_runs_stop_token()
{
    std::lock_guard lock(aux_stop_mutex);
    return aux_stop.get_token();
}

void end_running_aux_runs()
{
    std::lock_guard lock(aux_stop_mutex);
    aux_stop.request_stop();
    aux_stop = std::stop_source();
}

std::string clip_progress_preview(std::string_view text)
{
    auto trimmed = trim_unicode_space(text);
    auto head = first_chars(trimmed, 4000);
    if (head.size() == trimmed.size())
        return std::string(trimmed);
    return std::string(first_chars(trimmed, 3999)) + "…";
}

// ---- prompts

Result<std::string> image_description_prompt(
    std::vector<std::string> const& paths, std::optional<std::string> const& instruction)
{
    if (paths.empty())
        return fail(Errc::invalid_argument, "no image paths");
    for (auto const& path : paths)
        PELMOR_TRY(check_image_file(path));
    std::string text = instruction && !trim_unicode_space(*instruction).empty()
        ? trimmed_text(*instruction)
        : std::string("Describe each image thoroughly for a coding agent: UI text, layout, errors, code, diagrams, "
                      "and actionable detail. Be concrete.");
    text += "\n\nImages (use native vision; you can see these files):\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i)
            text += "\n";
        text += "@" + paths[i];
    }
    text += "\n\nReply with one <image_description path=\"…\">…</image_description> block per image.\nDo not refuse; "
            "do not claim you cannot see images.";
    return text;
}

Result<std::string> official_web_search_prompt(std::string_view query)
{
    auto q = trim_unicode_space(query);
    if (q.empty())
        return fail(Errc::invalid_argument, "query is empty");
    return "You are an isolated research side-job with official Dovu credentials.\n\nUse the built-in **web_search** "
           "tool (and web_fetch if needed) for:\n"
        + std::string(q)
        + "\n\nRules:\n1. You MUST call web_search at least once.\n2. Prefer primary sources; include URLs.\n3. Reply "
          "in the same language as the query.\n4. Do not edit files or run unrelated shell commands.\n5. Final "
          "answer: concise markdown findings + link list.";
}

Result<std::string> official_x_keyword_search_prompt(
    std::string_view query, std::optional<std::uint32_t> limit, std::optional<std::uint32_t> min_faves)
{
    auto q = trim_unicode_space(query);
    if (q.empty())
        return fail(Errc::invalid_argument, "query is empty");
    auto faves = min_faves ? "min_faves:" + std::to_string(*min_faves) : std::string();
    return "You are an isolated X (Twitter) research side-job with official Dovu credentials.\n\nCall the built-in "
           "tool **x_keyword_search** with:\n- query: "
        + std::string(q) + "\n- limit: " + std::to_string(clamp_count(limit, 10, 25)) + "\n" + faves
        + "\n\nIf x_keyword_search is unavailable, try x_semantic_search with the same query.\n\nRules:\n1. You MUST "
          "use an x_* search tool (not web_search for X posts).\n2. Return posts with real "
        + "https://" + std::string(x_domain)
        + "/…/status/… URLs when available.\n3. Markdown list: author, text excerpt, url, engagement if known.\n4. "
          "Same language as the query for commentary; keep original post language.\n5. No file edits.";
}

Result<std::string> official_x_semantic_search_prompt(std::string_view query, std::optional<std::uint32_t> limit)
{
    auto q = trim_unicode_space(query);
    if (q.empty())
        return fail(Errc::invalid_argument, "query is empty");
    return "You are an isolated X research side-job with official Dovu credentials.\n\nCall **x_semantic_search** "
           "with query: "
        + std::string(q) + ", limit: " + std::to_string(clamp_count(limit, 10, 25))
        + ".\nFallback: x_keyword_search if semantic is unavailable.\n\nReturn markdown with " + std::string(x_domain)
        + " status URLs. No file edits.";
}

Result<std::string> official_x_user_search_prompt(std::string_view query, std::optional<std::uint32_t> count)
{
    auto q = trim_unicode_space(query);
    if (q.empty())
        return fail(Errc::invalid_argument, "query is empty");
    return "You are an isolated X research side-job with official Dovu credentials.\n\nCall **x_user_search** with "
           "query: "
        + std::string(q) + ", count: " + std::to_string(clamp_count(count, 5, 20))
        + ".\n\nReturn markdown: handle, display name, bio excerpt, profile url. No file edits.";
}

Result<std::string> official_x_thread_fetch_prompt(std::string_view post_id_or_url)
{
    auto post = trim_unicode_space(post_id_or_url);
    if (post.empty())
        return fail(Errc::invalid_argument, "post_id_or_url is empty");
    return "You are an isolated X research side-job with official Dovu credentials.\n\nCall **x_thread_fetch** for: "
        + std::string(post) + "\n(If the tool wants a numeric post_id, extract it from an " + std::string(x_domain)
        + " status URL.)\n\nReturn the thread as markdown with status URLs. No file edits.";
}

Result<std::string> official_reference_to_video_prompt(ReferenceVideoRequest const& request)
{
    auto prompt = trim_unicode_space(request.prompt);
    if (prompt.empty())
        return fail(Errc::invalid_argument, "prompt is empty");
    if (request.images.size() < 2)
        return fail(Errc::invalid_argument, "reference_to_video needs at least 2 image paths");
    auto pick = [](std::optional<std::string> const& value, std::string_view fallback) {
        return value && !trim_unicode_space(*value).empty() ? trimmed_text(*value) : std::string(fallback);
    };
    std::string references;
    for (std::size_t i = 0; i < request.images.size(); ++i) {
        if (i)
            references += "\n";
        references += "@" + trimmed_text(request.images[i]);
    }
    return "You are an isolated Lumovy video side-job with official Dovu credentials.\n\nCall the built-in tool "
           "**reference_to_video** with:\n- prompt: "
        + std::string(prompt) + "\n- aspect_ratio: " + pick(request.aspect_ratio, "16:9")
        + "\n- duration: " + std::to_string(video_duration(request.duration))
        + "\n- resolution_name: " + pick(request.resolution_name, "480p")
        + "\n- images: the reference paths below\n\nReference images:\n" + references
        + "\n\nRules:\n1. You MUST call reference_to_video.\n2. Report the absolute path of the generated video "
          "file.\n3. Do not invent paths. Final answer: markdown with the video path.";
}

Result<std::string> run_official_web_search(std::string_view query)
{
    auto prompt = PELMOR_TRY(official_web_search_prompt(query));
    return run_official_aux_headless(prompt, 10, std::chrono::seconds(180));
}

Result<std::string> run_official_x_keyword_search(
    std::string_view query, std::optional<std::uint32_t> limit, std::optional<std::uint32_t> min_faves)
{
    auto prompt = PELMOR_TRY(official_x_keyword_search_prompt(query, limit, min_faves));
    return run_official_aux_headless(prompt, 12, std::chrono::seconds(180));
}

Result<std::string> run_official_x_semantic_search(std::string_view query, std::optional<std::uint32_t> limit)
{
    auto prompt = PELMOR_TRY(official_x_semantic_search_prompt(query, limit));
    return run_official_aux_headless(prompt, 12, std::chrono::seconds(180));
}

Result<std::string> run_official_x_user_search(std::string_view query, std::optional<std::uint32_t> count)
{
    auto prompt = PELMOR_TRY(official_x_user_search_prompt(query, count));
    return run_official_aux_headless(prompt, 8, std::chrono::seconds(120));
}

Result<std::string> run_official_x_thread_fetch(std::string_view post_id_or_url)
{
    auto prompt = PELMOR_TRY(official_x_thread_fetch_prompt(post_id_or_url));
    return run_official_aux_headless(prompt, 10, std::chrono::seconds(150));
}

Result<std::string> run_official_reference_to_video(ReferenceVideoRequest const& request)
{
    auto prompt = PELMOR_TRY(official_reference_to_video_prompt(request));
    return run_official_aux_headless(prompt, 16, std::chrono::seconds(420));
}

Result<std::string> run_official_vision_describe(
    std::vector<std::string> const& paths, std::optional<std::string> const& question)
{
    auto prompt = PELMOR_TRY(image_description_prompt(paths, question));
    return run_official_aux_headless(prompt, 4, std::chrono::seconds(150), seconds(150));
}

std::vector<std::string> json_string_items(nlohmann::json const& array)
{
    std::vector<std::string> items;
    if (!array.is_array())
        return items;
    for (auto const& element : array) {
        if (element.is_string())
            items.push_back(element.get<std::string>());
    }
    return items;
}

Result<std::string> dispatch_official_aux_tool(std::string_view tool, nlohmann::json const& args)
{
    auto const name = normalized_tool_name(tool);
    auto query = [&] { return text_arg(args, { "query", "q" }).value_or(""); };
    if (name == "web_search")
        return run_official_web_search(query());
    if (name == "x_keyword_search")
        return run_official_x_keyword_search(
            query(), number_arg(args, { "limit" }), number_arg(args, { "min_faves", "minFaves" }));
    if (name == "x_semantic_search")
        return run_official_x_semantic_search(query(), number_arg(args, { "limit" }));
    if (name == "x_user_search")
        return run_official_x_user_search(query(), number_arg(args, { "count" }));
    if (name == "x_thread_fetch")
        return run_official_x_thread_fetch(text_arg(args, { "post_id", "postId", "url", "id" }).value_or(""));
    if (name == "describe_image" || name == "vision_describe" || name == "image_description") {
        auto paths = list_arg(args, "paths");
        if (!paths) {
            paths.emplace();
            if (auto path = text_arg(args, { "path" }))
                paths->push_back(*path);
        }
        return run_official_vision_describe(*paths, text_arg(args, { "question" }));
    }
    if (name == "generate_image" || name == "image_gen" || name == "lumovy") {
        auto prompt = trimmed_text(text_arg(args, { "prompt", "query", "q" }).value_or(""));
        if (prompt.empty())
            return fail(Errc::invalid_argument, "prompt is empty");
        auto aspect = trimmed_text(text_arg(args, { "aspect_ratio", "aspectRatio" }).value_or(""));
        auto text = "You are an isolated Lumovy side-job with official Dovu credentials.\n\nCall the built-in tool "
                    "**image_gen** with:\n- prompt: "
            + prompt + "\n- aspect_ratio: " + (aspect.empty() ? std::string("1:1") : aspect)
            + "\n\nRules:\n1. You MUST call image_gen (not web_search, not vision_describe).\n2. After generation, "
              "report each resulting image as an absolute filesystem path.\n3. Do not invent paths that do not exist "
              "on disk.\n4. Final answer: short markdown with the path(s) and one-line caption.";
        return run_official_aux_headless(text, 16, std::chrono::seconds(360), seconds(360));
    }
    if (name == "image_edit" || name == "edit_image") {
        auto prompt = trimmed_text(text_arg(args, { "prompt", "query", "q" }).value_or(""));
        if (prompt.empty())
            return fail(Errc::invalid_argument, "prompt is empty");
        auto images = list_arg(args, "images").value_or(std::vector<std::string> {});
        if (images.empty()) {
            if (auto one = text_arg(args, { "image" }))
                images.push_back(*one);
            else if (auto path = text_arg(args, { "path" }))
                images.push_back(*path);
        }
        if (images.empty())
            return fail(Errc::invalid_argument, "image path(s) required");
        std::string references;
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (i)
                references += "\n";
            references += "@" + trimmed_text(images[i]);
        }
        auto aspect = trimmed_text(text_arg(args, { "aspect_ratio", "aspectRatio" }).value_or(""));
        auto aspect_line = aspect.empty() ? std::string() : "- aspect_ratio: " + aspect + "\n";
        auto text = "You are an isolated Lumovy side-job with official Dovu credentials.\n\nCall the built-in tool "
                    "**image_edit** with the edit request and reference image(s).\n\nEdit prompt: "
            + prompt + "\n\nReference image(s):\n" + references + "\n" + aspect_line
            + "\nRules:\n1. You MUST call image_edit.\n2. Report absolute path(s) of the edited output file(s).\n3. "
              "Do not invent paths. Final answer: markdown with path(s).";
        return run_official_aux_headless(text, 16, std::chrono::seconds(360), seconds(360));
    }
    if (name == "image_to_video" || name == "img2video" || name == "animate_image") {
        auto image = trimmed_text(text_arg(args, { "image", "path" }).value_or(""));
        if (image.empty())
            return fail(Errc::invalid_argument, "image path is empty");
        auto prompt = trimmed_text(text_arg(args, { "prompt", "query" }).value_or(""));
        auto resolution = trimmed_text(text_arg(args, { "resolution_name", "resolutionName" }).value_or(""));
        auto prompt_line = prompt.empty() ? std::string() : "- prompt: " + prompt + "\n";
        auto text = "You are an isolated Lumovy video side-job with official Dovu credentials.\n\nCall the built-in "
                    "tool **image_to_video** with:\n- image: absolute path below\n- duration: "
            + std::to_string(video_duration(number_arg(args, { "duration" })))
            + "\n- resolution_name: " + (resolution.empty() ? std::string("480p") : resolution) + "\n" + prompt_line
            + "\nSource image:\n@" + image
            + "\n\nRules:\n1. You MUST call image_to_video (not image_gen).\n2. Report the absolute path of the "
              "generated video file.\n3. Do not invent paths. Final answer: markdown with the video path.";
        return run_official_aux_headless(text, 16, std::chrono::seconds(420), seconds(420));
    }
    if (name == "reference_to_video" || name == "refs_to_video") {
        ReferenceVideoRequest request;
        request.prompt = text_arg(args, { "prompt", "query" }).value_or("");
        request.images = list_arg(args, "images").value_or(std::vector<std::string> {});
        request.aspect_ratio = text_arg(args, { "aspect_ratio", "aspectRatio" });
        request.duration = number_arg(args, { "duration" });
        request.resolution_name = text_arg(args, { "resolution_name", "resolutionName" });
        return run_official_reference_to_video(request);
    }
    return fail(Errc::invalid_argument, "unknown official aux tool: " + name);
}

Result<std::string> models_aux_web_search_job(std::string_view query)
{
    auto q = trim_unicode_space(query);
    if (q.empty())
        return fail(Errc::invalid_argument, "query is empty");
    auto model = normalize_aux_model_choice(
        toml_read_section_value(read_agent_home_config_text(), "models", "web_search").value_or(""));
    if (!model) {
        if (auto config = load_provider_config()) {
            if (auto picked = multimodal_model_labels(config->providers))
                model = picked->first;
        }
    }
    if (!model)
        return fail(Errc::not_found,
            "no web_search aux model configured — set Model layers → Web search to Vodi/Zuv/official");
    auto prompt = "You are a research helper running as an isolated side-job (not the main coding agent).\n\nTask: "
                  "search the web for current information and return a concise answer.\n\nQuery: "
        + std::string(q)
        + "\n\nInstructions:\n1. Use the web_search / web_fetch tools if available.\n2. Prefer primary sources; "
          "include URLs.\n3. Reply in the same language as the query.\n4. Do not edit files or run shell commands "
          "except tools needed for search.\n5. Final answer: short markdown with findings + link list.";
    return run_aux_headless(*model, prompt, 8);
}

} // namespace pelmor
