#include "session_manager/host_vision.hpp"

#include "core/event_table.hpp"
#include "core/events.hpp"
#include "store/messages.hpp"
#include "support/acp_harness.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace pelmor {
namespace {

    using acp::test::IoThread;
    using test::ScopedEnv;
    using test::TempDir;

    // The stub's model check searches the config text for "text-only-model", so writing this file
    // is what makes the step visible.
    constexpr std::string_view custom_config = "[models]\ndefault = \"relay\"\n\n[model.relay]\nbase_url = "
                                               "\"https://relay.example/v1\"\nmodel = \"text-only-model\"\n";

    // The handler captures this and locks the mutex, so the subscription is declared last: it
    // starts after the data it uses and is destroyed before it.
    struct ToolEvents {
        std::mutex mutex;
        std::vector<nlohmann::json> seen;
        EventSubscription subscription = subscribe_events([this](std::string_view name, nlohmann::json const& p) {
            if (name != "session://tool")
                return;
            std::lock_guard lock(mutex);
            seen.push_back(p);
        });
        // Hands out a copy made under the lock, so a test can walk it while the handler may still
        // append.
        std::vector<nlohmann::json> list()
        {
            std::lock_guard lock(mutex);
            return seen;
        }
    };

    // A describer that reports progress twice (once blank) and answers with the given outcome.
    HostVisionServices services_answering(bool success, std::string detail)
    {
        HostVisionServices services;
        services.main_model_needs_host_vision
            = [](std::string const& config) { return config.find("text-only-model") != std::string::npos; };
        services.image_mentions = [](std::string const& prompt) {
            return prompt.find("@/") != std::string::npos ? std::vector<std::string> { "/tmp/a.PNG" }
                                                          : std::vector<std::string> {};
        };
        // success and detail are captured by value because the describer runs after
        // services_answering has returned.
        services.describe = [success, detail](VisionProgress progress,
                                std::string prompt) -> boost::asio::awaitable<HostVisionOutcome> {
            // On the official route the describer is called without a reporter, so it has to test
            // for one.
            if (progress) {
                progress("  ");
                progress("looking at a.PNG");
            }
            // The text is added to the prompt even when success is false, which lets the failure
            // test see that the turn still gets it.
            co_return HostVisionOutcome { prompt + "\n[Host vision] a cat", success, detail };
        };
        return services;
    }

    // Member order matters: gui_home needs the path of home, and the manager needs the executor of
    // io. Teardown runs the other way round.
    struct VisionFixture {
        TempDir home;
        ScopedEnv gui_home { "PELMOR_GUI_HOME", home.path().string() };
        IoThread io;
        ManagerHandle manager = std::make_shared<SessionManager>(io.executor());
        ToolEvents events;

        VisionFixture()
        {
            (void)save_session_messages("chat", {});
            auto runtime = make_runtime("chat", {});
            runtime.state = SessionState::streaming;
            // Sets a stall notice so that the first test can see the step clear it.
            runtime.last_stall_notice = Instant {};
            *manager->live() = std::move(runtime);
        }
        // The services are set outside the fixture, so they are emptied here and one test's stub
        // doesn't reach the next.
        ~VisionFixture() { set_host_vision_services({}); }
    };

    TEST(SessionHostVision, StepShownForATextOnlyCustomModel)
    {
        VisionFixture f;
        test::write_file(f.home / "agent-home" / "config.toml", std::string(custom_config));
        set_host_vision_services(services_answering(true, ""));
        // The runtime was made at Instant {}, so a last_progress of exactly one hour can only come
        // from this clock.
        f.manager->clock = [] { return Instant {} + std::chrono::hours(1); };

        auto prompt = f.io.run(run_host_vision_step(f.manager, "chat", "what is in @/tmp/a.PNG", false));
        EXPECT_EQ(prompt, "what is in @/tmp/a.PNG\n[Host vision] a cat");

        auto events = f.events.list();
        ASSERT_EQ(events.size(), 4u);
        auto const id = events[0]["toolCallId"].get<std::string>();
        EXPECT_TRUE(id.starts_with("host-vision-"));
        std::vector<std::pair<std::string, std::string>> shown;
        for (auto const& e : events) {
            EXPECT_EQ(e["toolCallId"], id);
            EXPECT_EQ(e["kind"], "vision");
            EXPECT_EQ(e["title"], "Recognizing image");
            EXPECT_TRUE(e["path"].is_null());
            EXPECT_EQ(e["sessionId"], "chat");
            shown.emplace_back(e["status"], e["detail"]);
            EXPECT_EQ(check_event_payload("session://tool", e), std::nullopt);
        }
        // The blank report "  " shows as "Working…", and the empty final detail as "Done".
        EXPECT_EQ(shown,
            (std::vector<std::pair<std::string, std::string>> { { "in_progress", "Working… please wait" },
                { "in_progress", "Working…" }, { "in_progress", "looking at a.PNG" }, { "completed", "Done" } }));

        auto stored = load_session_messages("chat");
        // Four events but one stored row: progress updates don't leave rows of their own.
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].id, "tool-" + id);
        EXPECT_EQ(stored[0].role, "tool");
        EXPECT_EQ(stored[0].marker, "tool_step");
        EXPECT_EQ(stored[0].content, "tool_step|completed|vision|Recognizing image\nDone");
        EXPECT_FALSE(stored[0].is_error);
        // The wait counted as activity for the stall watchdog.
        EXPECT_EQ((*f.manager->live())->last_progress, Instant {} + std::chrono::hours(1));
        EXPECT_FALSE((*f.manager->live())->last_stall_notice);
    }

    TEST(SessionHostVision, FailedDescriptionInChineseAndALongDetail)
    {
        VisionFixture f;
        test::write_file(f.home / "agent-home" / "config.toml", std::string(custom_config));
        set_host_vision_services(services_answering(false, ""));
        // The last argument picks the language: true gives the Chinese title and texts.
        auto prompt = f.io.run(run_host_vision_step(f.manager, "chat", "@/tmp/a.PNG", true));
        EXPECT_EQ(prompt, "@/tmp/a.PNG\n[Host vision] a cat") << "the turn goes on with what host vision gives";
        auto stored = load_session_messages("chat");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].content, "tool_step|failed|vision|识别图片内容\n识别失败");
        EXPECT_TRUE(stored[0].is_error);
        EXPECT_EQ(f.events.list()[1]["detail"], "正在识别…");

        // "x" is one byte and "é" two in UTF-8, so this is 10,000 characters in 15,000 bytes.
        std::string long_detail;
        for (int i = 0; i < 10'000; ++i)
            long_detail += i % 2 ? "é" : "x";
        set_host_vision_services(services_answering(true, long_detail));
        (void)f.io.run(run_host_vision_step(f.manager, "chat", "@/tmp/a.PNG", false));
        EXPECT_EQ(f.events.list().back()["detail"], long_detail);
        stored = load_session_messages("chat");
        ASSERT_EQ(stored.size(), 2u);
        auto const label = stored[1].content;
        EXPECT_EQ(label.substr(0, label.find('\n')), "tool_step|completed|vision|Recognizing image");
        // The stored detail is cut at 6,000 characters, not bytes: 3,000 "x" and 3,000 "é" make
        // 9,000 bytes. The event above carried the text whole.
        EXPECT_EQ(label.substr(label.find('\n') + 1), long_detail.substr(0, 3000 + 3000 * 2));
    }

    TEST(SessionHostVision, NoStepOnTheOfficialRouteOrWithoutAnImage)
    {
        VisionFixture f;
        set_host_vision_services(services_answering(true, ""));
        // Official route: no config at all. The describer is still asked, without a reporter.
        auto prompt = f.io.run(run_host_vision_step(f.manager, "chat", "look at @/tmp/a.PNG", false));
        EXPECT_EQ(prompt, "look at @/tmp/a.PNG\n[Host vision] a cat");
        // Now the model qualifies, and it is the lack of an image mention that keeps the step
        // away.
        test::write_file(f.home / "agent-home" / "config.toml", std::string(custom_config));
        (void)f.io.run(run_host_vision_step(f.manager, "chat", "no image here", false));
        EXPECT_TRUE(f.events.list().empty());
        EXPECT_TRUE(load_session_messages("chat").empty());
    }

} // namespace
} // namespace pelmor
