// Commands around the agent tool's installation and the application's own updater that
// answer from fixed facts.
#include "blocking_pool.hpp"
#include "cli_install/mirrors.hpp"
#include "command_args.hpp"
#include "external_url.hpp"
#include "platform/env.hpp"

namespace pelmor::commands {

namespace asio = boost::asio;

asio::awaitable<Result<nlohmann::ordered_json>> cli_install_commands(AppHandle&, command_args::cli_install_commands)
{
    auto base = std::string(maker_site_base);
    auto mirrors = nlohmann::ordered_json::array();
    for (auto mirror : cli_mirrors)
        mirrors.push_back(std::string(mirror));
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
    out["endpoint"] = endpoint ? *endpoint : std::string(maker_site_base) + "/downloads/gui/latest-gui.json";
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

} // namespace pelmor::commands
