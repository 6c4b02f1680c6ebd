#include "agent/config/provider_probes.hpp"
#include "commands/command_call.hpp"
#include "foundation/secrets/secret_store.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using json = nlohmann::json;
    using test::call_error;
    using test::call_ok;

    // The page's view of the provider commands against a loopback provider (models, chat
    // stream, DeepSeek-style balance) on HTTPS with a certificate authority of its own.
    struct ProviderCommands : ::testing::Test {
        // Members are built from top to bottom and destroyed in reverse, so the directory outlives
        // the variables that point into it.
        test::TempDir root;
        test::ScopedEnv gui_home { "PELMOR_GUI_HOME", (root / "app").string() };
        test::ScopedEnv cli_home { "PELMOR_HOME", (root / "cli").string() };
        test::ScopedEnv user { "HOME", (root / "user").string() };
        test::ScopedEnv profile { "USERPROFILE", std::nullopt };
        test::ScopedEnv bus { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus" };
        // Keeps requests to the loopback provider from being sent to a proxy configured on the
        // machine.
        test::ScopedEnv no_proxy { "NO_PROXY", "127.0.0.1" };
        test::Standin provider { { "model_provider" } };
        test::ScopedEnv ca { "PELMOR_GUI_HTTP_CA_FILE", provider.ca_file().string() };
        // The balance probe recognises DeepSeek by host name; this makes the loopback address
        // count as that host.
        test::ScopedEnv deepseek { "PELMOR_GUI_DEEPSEEK_API_HOST", "127.0.0.1" };
        AppHandle app;

        // Cleared on both sides of a test, so that keys stored by one are not served to another
        // whose home is a different directory.
        ProviderCommands() { clear_secrets_cache(); }
        ~ProviderCommands() override { clear_secrets_cache(); }

        std::string base() const { return provider.origin() + "/v1"; }
        json ok(std::string name, json payload) { return call_ok(app, std::move(name), Payload(std::move(payload))); }
        std::string err(std::string name, json payload)
        {
            return call_error(app, std::move(name), Payload(std::move(payload)));
        }
        json upsert(json payload) { return ok("providers_upsert", std::move(payload)); }
    };

    TEST_F(ProviderCommands, ModelsListAndItsFailures)
    {
        ASSERT_TRUE(provider.running());
        // The trailing slash must not double up in the endpoint, and the blanks around the key
        // must be gone before it is sent, or the provider would refuse it.
        auto listed = ok("providers_list_models", { { "baseUrl", base() + "/" }, { "apiKey", " sk-good-1 " } });
        EXPECT_EQ(listed["endpoint"], base() + "/models");
        EXPECT_EQ(listed["models"], json::parse(R"([{"id":"deepseek-chat","ownedBy":"deepseek"},
            {"id":"deepseek-reasoner","ownedBy":"deepseek"},{"id":"spaced-model","ownedBy":null}])"));
        auto many = ok("providers_list_models", { { "baseUrl", provider.origin() + "/many/v1" }, { "apiKey", "sk-good" } });
        EXPECT_EQ(many["models"].size(), 10000u);

        EXPECT_EQ(err("providers_list_models", { { "baseUrl", base() } }), "api_key is required to list models");
        EXPECT_EQ(err("providers_list_models", { { "baseUrl", "ftp://x" }, { "apiKey", "k" } }),
            "base_url must start with http:// or https://");
        // The start of the provider's own JSON body is passed on after the status code.
        auto denied = err("providers_list_models", { { "baseUrl", base() }, { "apiKey", "sk-wrong-key" } });
        EXPECT_TRUE(denied.starts_with("models HTTP 401: {\"error\"")) << denied;

        struct Row {
            json fault;
            std::string error_start;
        };
        // Longer than the 240 characters of a body that an error text keeps, so the cut can be
        // measured.
        std::string const long_body(300, 'e');
        // A reply with an error status is reported by its code; a reply that never ends and a
        // dropped connection both surface as a failed request.
        for (auto const& row : std::vector<Row> {
                 { { { "kind", "html" } }, "models response is not JSON" },
                 { { { "kind", "status" }, { "status", 500 }, { "body", long_body } }, "models HTTP 500: " },
                 { { { "kind", "ratelimit" } }, "models HTTP 429: " },
                 { { { "kind", "endless" } }, "request failed: " },
                 { { { "kind", "drop" } }, "request failed: " },
             }) {
            // The row is copied because the path is added to the fault, while the row itself is
            // read again below.
            auto how = row.fault;
            how["path"] = "/v1/models";
            ASSERT_TRUE(provider.fault(how));
            auto error = err("providers_list_models", { { "baseUrl", base() }, { "apiKey", "sk-good" } });
            EXPECT_TRUE(error.starts_with(row.error_start)) << error;
            // The prefix has 17 characters, so the 300-character body must yield an error of 17 +
            // 240 = 257.
            if (row.fault["kind"] == "status")
                EXPECT_EQ(error.size(), std::string("models HTTP 500: ").size() + 240);
        }
    }

    TEST_F(ProviderCommands, PingSendsTheStoredKeyAndJudgesNoStatus)
    {
        // Stored as Deep and pinged as deep: the id is found whatever its case.
        upsert({ { "id", "Deep" }, { "model", "deepseek-chat" }, { "baseUrl", base() }, { "apiKey", "sk-good-stored" } });
        // Starts the request record afresh, so the single request counted below is the ping.
        ASSERT_TRUE(provider.reset());
        auto pinged = ok("providers_ping", { { "providerId", "deep" } });
        EXPECT_EQ(pinged["ok"], true);
        EXPECT_EQ(pinged["status"], 200);
        EXPECT_EQ(pinged["endpoint"], base() + "/models");
        auto requests = provider.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-good-stored");

        // Here ok means that the provider answered at all. Without a key it replies 401, and the
        // ping still succeeds.
        auto unauthorised = ok("providers_ping", { { "baseUrl", base() } });
        EXPECT_EQ(unauthorised["ok"], true);
        EXPECT_EQ(unauthorised["status"], 401);

        // With no listener on the port there is no reply to take a status from, so status is null
        // and the error text explains.
        auto closed = ok("providers_ping", { { "baseUrl", "https://127.0.0.1:1/v1" } });
        EXPECT_EQ(closed["ok"], false);
        EXPECT_EQ(closed["status"], nullptr);
        EXPECT_TRUE(closed["error"].is_string());
        EXPECT_EQ(err("providers_ping", json::object()), "base_url must start with http:// or https://");
    }

    TEST_F(ProviderCommands, DeepSeekBalance)
    {
        // The balance lives at the root of the origin: both /v1 and the query string are dropped
        // from the base URL.
        auto balance = ok("providers_balance", { { "baseUrl", base() + "?x=1" }, { "apiKey", "sk-good" } });
        // The latency differs from run to run, so it is copied from the answer into the expected
        // JSON; everything else is compared in full. Amounts stay strings, which keeps 110.00 from
        // turning into 110.
        EXPECT_EQ(balance, json::parse(R"({"kind":"balance","provider":"deepseek","endpoint":")" + provider.origin()
                               + R"(/user/balance","ok":true,"latencyMs":)" + balance["latencyMs"].dump()
                               + R"(,"status":200,"isAvailable":true,"balances":[{"currency":"CNY","totalBalance":"110.00","grantedBalance":"10","toppedUpBalance":"100.00"}]})"));

        // A refused key is no command error here: the page gets an ordinary answer with an
        // errorKind to act on.
        auto denied = ok("providers_balance", { { "baseUrl", base() }, { "apiKey", "sk-bad" } });
        EXPECT_EQ(denied["errorKind"], "auth");
        EXPECT_EQ(denied["status"], 401);
        EXPECT_EQ(denied["ok"], false);

        ASSERT_TRUE(provider.fault({ { "path", "/user/balance" }, { "kind", "html" } }));
        auto html = ok("providers_balance", { { "baseUrl", base() }, { "apiKey", "sk-good" } });
        EXPECT_EQ(html["error"], "balance response is not JSON");
        EXPECT_EQ(html["errorKind"], "other");

        // A missing key is put in the same auth class as a refused one, but carries no HTTP status
        // text.
        auto no_key = ok("providers_balance", { { "baseUrl", base() } });
        EXPECT_EQ(no_key["errorKind"], "auth");
        EXPECT_EQ(no_key["error"], "api_key is required to query balance");

        // Overrides the fixture's value until the end of the test. The loopback address then no
        // longer counts as DeepSeek, and the probe declines it.
        test::ScopedEnv elsewhere { "PELMOR_GUI_DEEPSEEK_API_HOST", "api.deepseek.test" };
        auto other = ok("providers_balance", { { "baseUrl", base() }, { "apiKey", "sk-good" } });
        EXPECT_EQ(other["kind"], "unsupported");
        EXPECT_EQ(other["error"], "Balance probe is only supported for DeepSeek (api.deepseek.test)");
        // The kind by id alone asks the default host.
        auto by_id = ok("providers_balance", { { "baseUrl", base() }, { "providerId", "My-DeepSeek" } });
        EXPECT_EQ(by_id["endpoint"], "https://api.deepseek.test/user/balance");
    }

    // A provider whose error body echoes the key where the page's excerpt of it ends: not even
    // the key's first characters reach the error text.
    TEST_F(ProviderCommands, AKeyEchoedAtTheEndOfTheErrorExcerptIsMaskedWhole)
    {
        std::string const key = "sk-good-leaky-0123456789";
        // Length of the JSON text in front of the message, 21 characters, which the excerpt counts
        // as well.
        std::size_t const wrapper = std::string(R"({"error":{"message":")").size();
        struct Row {
            char const* path;
            std::size_t excerpt;
        };
        // The two commands cut the body at different lengths. For 240 the filler is 240 - 21 - 12
        // = 207 characters, so the key starts at offset 228 and the cut falls 12 characters into
        // it; for 200 the filler is 167 and the key starts at 188.
        for (auto const& row : { Row { "/v1/models", 240 }, Row { "/user/balance", 200 } }) {
            // The excerpt ends 12 characters into the key.
            std::string const body = std::string(row.excerpt - wrapper - 12, 'e') + key + " was refused";
            ASSERT_TRUE(provider.fault({ { "path", row.path }, { "kind", "status" }, { "status", 401 }, { "body", body } }));
            // The model list fails as a command, whereas the balance carries its error inside a
            // successful answer.
            std::string error = std::string(row.path) == "/v1/models"
                ? err("providers_list_models", { { "baseUrl", base() }, { "apiKey", key } })
                : ok("providers_balance", { { "baseUrl", base() }, { "apiKey", key } })["error"].get<std::string>();
            EXPECT_TRUE(error.find("HTTP 401: ") != std::string::npos) << error;
            // Looks for the first 12 characters because the excerpt could hold no more of the key;
            // a search for the whole key would pass even if nothing were masked.
            EXPECT_EQ(error.find(key.substr(0, 12)), std::string::npos) << error;
        }
    }

    // A provider that accepts the connection and never answers: the balance probe ends at its
    // time limit and says so.
    TEST_F(ProviderCommands, ASilentProviderEndsTheBalanceProbeAsATimeout)
    {
        auto silent = "https://127.0.0.1:" + std::to_string(provider.silent_port()) + "/v1";
        auto answer = ok("providers_balance", { { "baseUrl", silent }, { "apiKey", "sk-good" } });
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["errorKind"], "timeout") << answer.dump();
        // A timed-out balance leaves the status out altogether, unlike a failed ping, which sets
        // it to null.
        EXPECT_FALSE(answer.contains("status"));
        EXPECT_EQ(answer["error"].get<std::string>().find("sk-good"), std::string::npos);
    }

    // The same silent provider for the ping and the model list (run side by side, they wait at
    // once): each ends at its own time limit with an error that names no key.
    TEST_F(ProviderCommands, ASilentProviderEndsPingAndModelListInTime)
    {
        // Calls the probes directly instead of through the dispatcher, so that each can wait on a
        // thread of its own.
        ProviderProbeArgs args;
        args.base_url = "https://127.0.0.1:" + std::to_string(provider.silent_port()) + "/v1";
        args.api_key = "sk-silent-key";
        // The explicit policy matters: a deferred task would not start until get, and wait_for
        // would never report it ready. Both tasks refer to args, which is declared earlier and so
        // outlives the futures; those join their threads when destroyed, even after a failed
        // assertion.
        auto ping = std::async(std::launch::async, [&] { return ping_provider(args); });
        auto models = std::async(std::launch::async, [&] { return list_provider_models(args); });
        // A generous bound for the test itself, not the probes' own time limit.
        ASSERT_EQ(ping.wait_for(std::chrono::seconds(90)), std::future_status::ready);
        ASSERT_EQ(models.wait_for(std::chrono::seconds(90)), std::future_status::ready);
        auto pinged = ping.get();
        ASSERT_TRUE(pinged) << pinged.error().message;
        EXPECT_EQ((*pinged)["ok"], false);
        EXPECT_EQ((*pinged)["status"], nullptr);
        EXPECT_EQ((*pinged)["error"].get<std::string>().find("sk-silent"), std::string::npos);
        auto listed = models.get();
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().message.starts_with("request failed: ")) << listed.error().message;
        EXPECT_EQ(listed.error().message.find("sk-silent"), std::string::npos);
    }

    TEST_F(ProviderCommands, UpsertListActivateRemoveThroughTheDispatcher)
    {
        // Capturing starts before the key is first handed over, at the most detailed level, so
        // that the search at the end covers all steps.
        test::LogCapture log("trace");
        // Models may be given as objects or as id and name pairs; the view returns both as
        // objects.
        auto view = upsert({ { "id", "deepseek" }, { "model", "deepseek-chat" }, { "baseUrl", base() },
            { "apiKey", "sk-good-123456" }, { "name", "DeepSeek" },
            { "models", json::parse(R"([{"id":"deepseek-chat","name":"Chat"},["deepseek-reasoner","Reasoner"]])") },
            { "efforts", json::parse(R"([{"id":"high"}])") }, { "contextWindow", 64000 } });
        // The view shows what is filled in: an effort given by id alone takes the id as its name
        // and is not the default. The key itself is absent, with hasApiKey in its place.
        EXPECT_EQ(view["providers"][0], json::parse(R"({"id":"deepseek","model":"deepseek-chat","baseUrl":")" + base()
                                              + R"(","name":"DeepSeek","hasApiKey":true,"apiBackend":"chat_completions","isDefault":false,
            "models":[{"id":"deepseek-chat","name":"Chat"},{"id":"deepseek-reasoner","name":"Reasoner"}],
            "efforts":[{"id":"high","name":"high","isDefault":false}],"contextWindow":64000,"baseUrlFullPath":false})"));
        // Storing a provider does not switch to it; that takes the activation below.
        EXPECT_EQ(view["activeSource"], "official");

        // An argument of the wrong type or range is refused with an error that names the field, so
        // the page can tell which one.
        EXPECT_NE(err("providers_upsert", { { "id", "x" }, { "model", "" }, { "baseUrl", base() }, { "models", "no" } })
                      .find("models"),
            std::string::npos);
        EXPECT_NE(err("providers_upsert",
                      { { "id", "x" }, { "model", "" }, { "baseUrl", base() }, { "contextWindow", -1 } })
                      .find("contextWindow"),
            std::string::npos);

        auto active = ok("providers_activate", { { "source", "custom" }, { "providerId", "deepseek" } });
        EXPECT_EQ(active["activeProviderId"], "deepseek");
        auto listed = ok("providers_list", nullptr);
        EXPECT_EQ(listed["activeSource"], "custom");
        EXPECT_EQ(listed["defaultModel"], "deepseek");

        // This id belongs to no stored provider, and choosing it switches the source back to
        // official.
        auto official = ok("providers_set_default", { { "modelId", "pelmor-2.1" } });
        EXPECT_EQ(official["activeSource"], "official");
        // Removal ignores case as well, and a second attempt is an error instead of a silent
        // success.
        auto removed = ok("providers_remove", { { "id", "DeepSeek" } });
        EXPECT_TRUE(removed["providers"].empty());
        EXPECT_EQ(err("providers_remove", { { "id", "deepseek" } }), "provider `deepseek` not found");

        for (auto const& line : log.lines())
            EXPECT_EQ(line.find("sk-good-123456"), std::string::npos) << line;
    }

} // namespace
} // namespace pelmor
