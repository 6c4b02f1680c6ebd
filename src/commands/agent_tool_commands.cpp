// Commands around the agent tool's installation and the application's own updater that
// answer from fixed facts.
#include "core/executors.hpp"
#include "agent/tool/mirrors.hpp"
#include "agent/tool/sidecar_repair.hpp"
#include "agent/tool/cli_probe.hpp"
#include "command_args.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/desktop/external_url.hpp"
#include "store/path_scope.hpp"
#include "platform/env.hpp"
#include "foundation/settings/settings.hpp"

namespace pelmor::commands {

namespace asio = boost::asio;

asio::awaitable<Result<nlohmann::ordered_json>> cli_install_commands(AppHandle&, command_args::cli_install_commands)
{
    auto base = maker_site_base();
    auto mirrors = nlohmann::ordered_json::array();
    for (auto const& mirror : cli_mirror_bases())
        mirrors.push_back(mirror);
    // Keys in sorted order, as the page has always received them.
    nlohmann::ordered_json out;
    out["docsUrl"] = base + "/docs/build/overview";
    out["mirrors"] = std::move(mirrors);
    out["primary"] = "irm " + base + "/cli/install.ps1 | iex";
    out["shell"] = "powershell";
    co_return out;
}

Result<nlohmann::ordered_json> is_auto_update_supported(AppHandle&, command_args::is_auto_update_supported const&)
{
    return true;
}

Result<nlohmann::ordered_json> is_updater_plugin_enabled(AppHandle&, command_args::is_updater_plugin_enabled const&)
{
    return false;
}

Result<nlohmann::ordered_json> updater_status(AppHandle&, command_args::updater_status const&)
{
    auto endpoint = platform::env_text("PELMOR_GUI_LATEST_URL");
    nlohmann::ordered_json out;
    out["platformSupported"] = true;
    out["pluginEnabled"] = false;
    out["channel"] = "cdn_manual";
    out["endpoint"] = endpoint ? *endpoint : maker_site_base() + "/downloads/gui/latest-gui.json";
    return out;
}

asio::awaitable<Result<nlohmann::ordered_json>> open_external_url(AppHandle&, command_args::open_external_url args)
{
    auto opened = co_await run_blocking([&] { return open_external_url_checked(args.url); });
    if (!opened)
        co_return fail(Errc::failed, std::move(opened.error()));
    if (!*opened)
        co_return std::unexpected(std::move(opened->error()));
    co_return nullptr;
}

// The native open-file dialog. The person may take minutes, or leave it open: the command
// waits for the shell's answer without holding any thread, so open dialogs never starve the
// pools, and the shell answers "cancelled" for every dialog it closes when the application quits.
static asio::awaitable<Result<std::optional<std::string>>> pick_one_file(
    AppHandle& app, std::string title, std::vector<FileDialogFilter> filters)
{
    if (!app.desktop.pick_file)
        co_return fail(Errc::unsupported, "file dialog not available without a desktop window");
    auto& pick = app.desktop.pick_file;
    auto open = [&pick, title, filters](FilePicked done) { pick(title, filters, std::move(done)); };
    auto picked = co_await await_callback<Result<std::optional<std::string>>>(std::move(open));
    co_return picked;
}

asio::awaitable<Result<nlohmann::ordered_json>> pick_cli_binary(AppHandle& app, command_args::pick_cli_binary)
{
    // Named values: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    std::string title = "Select Pelmor binary / \u9009\u62e9 Pelmor \u53ef\u6267\u884c\u6587\u4ef6";
    std::vector<FileDialogFilter> filters { { "Executable", { "exe", "cmd", "bat" } } };
    auto picked = co_await pick_one_file(app, title, filters);
    if (!picked)
        co_return std::unexpected(std::move(picked.error()));
    if (!*picked)
        co_return nullptr;
    co_return utf8_lossy(**picked);
}

asio::awaitable<Result<nlohmann::ordered_json>> pick_agent_profile(AppHandle& app, command_args::pick_agent_profile)
{
    std::string title = "Select agent profile / \u9009\u62e9 Agent profile \u6587\u4ef6";
    std::vector<FileDialogFilter> filters { { "Agent profile", { "md", "markdown", "json", "toml" } },
        { "All files", { "*" } } };
    auto picked = co_await pick_one_file(app, title, filters);
    if (!picked)
        co_return std::unexpected(std::move(picked.error()));
    if (!*picked)
        co_return nullptr;
    // The page reads the chosen profile through the path scope: the file becomes a root.
    allow_path_root(std::filesystem::path(**picked));
    co_return utf8_lossy(**picked);
}

asio::awaitable<Result<nlohmann::ordered_json>> probe_cli(AppHandle&, command_args::probe_cli args)
{
    // Only the argument counts here: no fallback to the manualCliPath setting.
    auto probed = co_await run_blocking([&] { return locate_cli_binary(args.manual_path); });
    if (!probed)
        co_return fail(Errc::failed, "probe_cli join: " + probed.error());
    co_return cli_probe_result_to_json(*probed);
}

asio::awaitable<Result<nlohmann::ordered_json>> cli_repair_agent_sidecar(
    AppHandle&, command_args::cli_repair_agent_sidecar args)
{
    auto path = args.dovu_path;
    if (!path) {
        auto settings = co_await run_blocking([] { return load_app_settings(); });
        if (settings)
            path = settings->manual_cli_path;
    }
    // Blank means none; otherwise the text is used as given.
    if (path && trim_unicode_space(*path).empty())
        path.reset();
    auto repaired = co_await run_blocking([&] { return repair_agent_sidecar(path); });
    if (!repaired)
        co_return fail(Errc::failed, "cli_repair_agent_sidecar join: " + repaired.error());
    if (!*repaired)
        co_return std::unexpected(std::move(repaired->error()));
    auto probed = co_await run_blocking([&] { return locate_cli_binary(path); });
    if (!probed)
        co_return fail(Errc::failed, "re-probe join: " + probed.error());
    auto text_or_null = [](std::optional<std::string> const& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    // Keys in sorted order, as the page has always received them.
    nlohmann::ordered_json out;
    out["agentBinarySkew"] = probed->agent_binary_skew;
    out["agentPath"] = **repaired;
    out["agentVersion"] = text_or_null(probed->agent_version);
    out["dovuVersion"] = text_or_null(probed->version);
    out["ok"] = true;
    co_return out;
}

} // namespace pelmor::commands
