#include "session_manager/aux_vision_services.hpp"

#include "agent/aux_models/host_vision_describe.hpp"
#include "agent/aux_models/vision_rules.hpp"
#include "agent/config/provider_config.hpp"
#include "core/executors.hpp"
#include "session_manager/host_vision.hpp"

namespace pelmor {

namespace {

    boost::asio::awaitable<HostVisionOutcome> describe_for_turn(VisionProgress progress, std::string prompt)
    {
        SideJobProgressFn report;
        if (progress)
            report = [progress](SideJobProgress const& update) { progress(update.detail); };
        auto describing = run_blocking([&prompt, &report] { return host_vision_describe_images(prompt, report); });
        auto described = co_await std::move(describing);
        if (!described)
            co_return HostVisionOutcome { prompt, false, described.error().message };
        co_return HostVisionOutcome { described->prompt, !described->applied || described->described,
            described->detail };
    }

} // namespace

void install_aux_model_services()
{
    HostVisionServices services;
    services.main_model_needs_host_vision = [](std::string const& config_text) {
        return main_model_needs_host_vision(config_text, provider_config_from_text(config_text));
    };
    services.image_mentions = [](std::string const& prompt) { return extract_at_mentioned_paths(prompt); };
    services.describe = describe_for_turn;
    set_host_vision_services(std::move(services));
}

} // namespace pelmor
