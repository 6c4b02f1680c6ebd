// The project report: how the agent tool sees a project (its inspect report), with the first
// model hints of the application's catalogue. Problems of the tool arrive in the report's
// `error`, never as a failed command.
#include "agent/config/models_catalog.hpp"
#include "agent/extensions/project_inspect_report.hpp"
#include "agent/tool/cli_inspect.hpp"
#include "command_args.hpp"
#include "core/executors.hpp"

namespace pelmor::commands {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

asio::awaitable<Result<json>> project_inspect(AppHandle&, command_args::project_inspect args)
{
    auto project = args.project_path;
    auto done = co_await run_blocking([&] {
        std::optional<std::string_view> folder;
        if (project)
            folder = *project;
        auto outcome = run_cli_inspect_json(folder);
        std::vector<std::string> ids;
        std::string default_id;
        if (auto catalogue = load_models_catalog()) {
            default_id = catalogue->default_model_id;
            for (auto const& model : catalogue->models)
                ids.push_back(model.id);
        }
        auto hints = seed_model_hints(default_id, ids);
        return build_project_inspect_report(outcome.report ? &*outcome.report : nullptr, project, outcome.error, std::move(hints));
    });
    if (!done)
        co_return fail(done.error().message);
    co_return std::move(*done);
}

} // namespace pelmor::commands
