// The skill switches of extensions.json: read the record, set one skill, switch a list of skills
// on. Each answers with the whole record as stored, so the page redraws every switch from one
// reply. The MCP switches also bring the agent home and the live session in line and live with
// the MCP commands.
#include "command_args.hpp"
#include "core/executors.hpp"
#include "store/extension_prefs.hpp"

#include <nlohmann/json.hpp>

namespace pelmor::commands {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

    asio::awaitable<Result<json>> change_skill_switches(std::function<void(ExtensionsPrefs&)> change)
    {
        auto saved = co_await run_blocking([change = std::move(change)] { return update_extensions_prefs(change); });
        if (!saved)
            co_return fail(saved.error().message);
        if (!*saved)
            co_return std::unexpected(std::move(saved->error()));
        co_return to_json(**saved);
    }

} // namespace

asio::awaitable<Result<json>> extensions_get(AppHandle&, command_args::extensions_get)
{
    co_return to_json(load_extensions_prefs());
}

asio::awaitable<Result<json>> extensions_set_skill(AppHandle&, command_args::extensions_set_skill args)
{
    co_return co_await change_skill_switches([name = std::move(args.name), enabled = args.enabled](ExtensionsPrefs& prefs) {
        set_extension_switch(prefs.skills, name, enabled);
    });
}

asio::awaitable<Result<json>> extensions_enable_all_skills(AppHandle&, command_args::extensions_enable_all_skills args)
{
    co_return co_await change_skill_switches([names = std::move(args.names)](ExtensionsPrefs& prefs) {
        for (auto const& name : names)
            set_extension_switch(prefs.skills, name, true);
    });
}

} // namespace pelmor::commands
