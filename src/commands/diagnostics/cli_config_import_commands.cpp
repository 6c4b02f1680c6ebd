// The wizard's "use the existing CLI sign-in": reports which of the agent tool's own files are
// in ~/.dovu, marks onboarding as done and says whether a sign-in file exists. Copies nothing.
#include "command_args.hpp"

#include "core/executors.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/settings/settings.hpp"

namespace pelmor::commands {

namespace asio = boost::asio;

namespace {

    bool regular_file_at(std::filesystem::path const& path)
    {
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
    }

    Result<nlohmann::ordered_json> import_cli_config_job()
    {
        auto const folder = user_home_dir() / ".dovu";
        nlohmann::ordered_json messages = nlohmann::ordered_json::array();
        messages.push_back(regular_file_at(folder / "auth.json") ? "Found ~/.pelmor/auth.json (CLI will use cached_token)"
                                                                 : "No ~/.pelmor/auth.json");
        if (regular_file_at(folder / "config.toml"))
            messages.push_back("Found ~/.pelmor/config.toml");
        auto settings = load_app_settings();
        settings.onboarding_done = true;
        PELMOR_TRY(save_app_settings(settings));
        nlohmann::ordered_json out;
        out["messages"] = std::move(messages);
        out["ok"] = regular_file_at(folder / "auth.json");
        return out;
    }

} // namespace

asio::awaitable<Result<nlohmann::ordered_json>> import_dovu_cli_config(AppHandle&, command_args::import_dovu_cli_config)
{
    co_return joined(co_await run_blocking([] { return import_cli_config_job(); }));
}

} // namespace pelmor::commands
