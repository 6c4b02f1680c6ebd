/*
 * Checks how the model slots in the [models] table are read, changed and repaired, from plain text
 * functions up to the calls that write the config file. The first test works on strings alone; the
 * others each set up an AuxHome, save settings, write a config and compare the returned view or
 * error with what is expected. Steps inside a test build on the file left by the step before, so
 * their order matters. Where a bad key or bad text makes a write fail, the file is read back to
 * see that it did not change.
 */
#include "agent/aux_models/aux_slots.hpp"

#include "aux_home_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::read_file;
    using test::write_file;

    // The one provider here has a key but a text-only model, so there is nothing that could take
    // over image work.
    std::string const slots_text_only_relay = "[models]\ndefault = \"relay\"\n\n[model.relay]\nmodel = \"deepseek-v3\"\n"
                                        "base_url = \"https://relay.test/v1\"\napi_key = \"sk-relay\"\n";
    // Adds a second provider whose model can serve as the Save Dovu target; it has no api_key, and
    // the tests below do not need one.
    std::string const slots_vision_relay = "[models]\ndefault = \"relay\"\n\n[model.relay]\nmodel = \"deepseek-v3\"\n"
                                     "base_url = \"https://relay.test/v1\"\napi_key = \"sk-relay\"\n\n"
                                     "[model.zuv]\nname = \"Zuv\"\nmodel = \"dovu-4\"\nbase_url = \"https://zuv.test/v1\"\n";

    TEST(AuxSlots, SlotValuesAndRemoval)
    {
        // Four spellings of a value: padded in double quotes, bare with a trailing comment,
        // single-quoted and lower case. Auto and MAIN count as no choice, whatever their case or
        // padding.
        auto slots = read_aux_model_slots("[models]\nimage_description = \"  Auto \"\nweb_search = MAIN # c\n"
                                          "session_summary = 'Pelmor-2.1'\nprompt_suggestion = \"pelmor-2.1\"\n");
        EXPECT_FALSE(normalize_aux_model_choice(slots.image_description));
        EXPECT_FALSE(normalize_aux_model_choice(slots.web_search));
        EXPECT_EQ(normalize_aux_model_choice(slots.session_summary), "Pelmor-2.1");
        EXPECT_TRUE(aux_slots_use_official(slots));
        // The mixed-case id alone does not count as the official model, though normalising keeps
        // it as written.
        EXPECT_FALSE(aux_slots_use_official(read_aux_model_slots("[models]\nweb_search = \"Pelmor-2.1\"\n")));

        // The removed line ends in CRLF, and both of those bytes must go with it. The same key
        // under [other] must stay, as the edit is bound to [models].
        std::string const text = "[models]\nweb_search = \"a\"\r\nimage_description = \"b\"\n[other]\nweb_search = 1\n";
        EXPECT_EQ(edit_models_section(text, "web_search"),
            "[models]\nimage_description = \"b\"\n[other]\nweb_search = 1\n");
        // Removing a key that is not there gives the text back byte for byte, its CRLF included.
        EXPECT_EQ(edit_models_section(text, "session_summary"), text);
    }

    TEST(AuxSlots, ViewOfASharedModeAndOfATextOnlyRoute)
    {
        test::AuxHome home;
        // The mode is saved padded and capitalised; the view must still report it as "shared".
        home.settings(" Shared ");
        write_file(home.agent_config(), "[models]\ndefault = \"relay\"\nimage_description = \"relay\"\n\n"
                                        "[model.relay]\nname = \" \"\nmodel = \"deepseek-v3\"\n"
                                        "base_url = \"https://relay.test/v1\"\n");
        auto view = build_models_aux_view();
        ASSERT_TRUE(view) << view.error().message;
        EXPECT_EQ((*view)["sessionDataMode"], "shared");
        EXPECT_EQ((*view)["writable"], false);
        EXPECT_EQ((*view)["configPath"], (home.dir / "user" / ".dovu" / "config.toml").string());
        EXPECT_EQ((*view)["slots"]["imageDescription"], "relay");
        EXPECT_EQ((*view)["mainTextOnly"], true);
        EXPECT_EQ((*view)["visionReady"], false); // the provider has no key
        EXPECT_EQ((*view)["healthCode"], "text_only_no_vision");
        EXPECT_EQ((*view)["saveDovuTarget"], nullptr);
        EXPECT_EQ((*view)["saveDovuReason"], "none");
        ASSERT_EQ((*view)["options"].size(), 3u);
        // The provider's name is blank, so the label falls back to its id, relay, followed by the
        // model.
        EXPECT_EQ((*view)["options"][2]["label"], "Custom · relay (deepseek-v3)");
        EXPECT_EQ((*view)["options"][2]["hint"], "https://relay.test/v1");

        // The braced list runs all three calls before the loop body starts; each must be refused
        // with the same message.
        for (auto const& failed : { set_models_aux_slots({ .web_search = "relay" }), apply_save_dovu_slots(),
                 reset_models_aux_slots() }) {
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().message, shared_mode_write_refusal);
        }
    }

    TEST(AuxSlots, SetResetAndSaveDovuEditTheFileThroughTheWriter)
    {
        test::AuxHome home;
        home.settings();
        write_file(home.agent_config(), slots_vision_relay);

        auto set = set_models_aux_slots({ .image_description = "zuv", .web_search = "  zuv  " });
        ASSERT_TRUE(set) << set.error().message;
        EXPECT_EQ((*set)["slots"]["webSearch"], "zuv");
        auto text = read_file(home.agent_config());
        // The padded "  zuv  " is written trimmed, and the two keys stand on adjacent lines.
        EXPECT_NE(text.find("image_description = \"zuv\"\nweb_search = \"zuv\"\n"), std::string::npos) << text;

        // Page values with quotes, line feeds and DEL are written escaped: the file stays TOML.
        auto odd = set_models_aux_slots({ .session_summary = "a\"b\nc\x7f" });
        ASSERT_TRUE(odd) << odd.error().message;
        EXPECT_EQ((*odd)["slots"]["sessionSummary"], "a\\\"b\\nc\\u007f");

        // MAIN means no choice, so the setter takes the key out of the file instead of writing the
        // word.
        ASSERT_TRUE(set_models_aux_slots({ .web_search = " MAIN " }));
        EXPECT_EQ(read_file(home.agent_config()).find("web_search"), std::string::npos);

        // There is no official key here, so the target falls to zuv, and all four slots get its
        // id.
        auto dovu = apply_save_dovu_slots();
        ASSERT_TRUE(dovu) << dovu.error().message;
        EXPECT_EQ((*dovu)["saveDovuReason"], "custom_multimodal");
        for (auto key : { "imageDescription", "webSearch", "sessionSummary", "promptSuggestion" })
            EXPECT_EQ((*dovu)["slots"][key], "zuv") << key;
        EXPECT_EQ(read_file(home.agent_config()).find("pelmor-2.1"), std::string::npos);

        auto reset = reset_models_aux_slots();
        ASSERT_TRUE(reset);
        // Comparing the whole file shows that the reset takes out the slot lines and leaves no
        // stray blank line or other change.
        EXPECT_EQ(read_file(home.agent_config()), slots_vision_relay);
    }

    TEST(AuxSlots, TheOfficialModelNeedsAKeyOnACustomRoute)
    {
        test::AuxHome home;
        home.settings();
        write_file(home.agent_config(), slots_text_only_relay);
        // The default route is custom and no official key is set, so the official id is refused
        // before anything is written.
        auto refused = set_models_aux_slots({ .image_description = "pelmor-2.1" });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, official_aux_key_missing);
        EXPECT_EQ(read_file(home.agent_config()), slots_text_only_relay);
        auto no_target = apply_save_dovu_slots();
        ASSERT_FALSE(no_target);
        EXPECT_EQ(no_target.error().message,
            "no multimodal target for Save Dovu (reason=none): add an official API key or a Dovu-capable custom provider");

        // An orphaned slot: the view logs the repair's refusal and reports the health code.
        write_file(home.agent_config(), "[models]\ndefault = \"relay\"\nimage_description = \"pelmor-2.1\"\n\n"
                                        "[model.relay]\nmodel = \"deepseek-v3\"\nbase_url = \"https://relay.test/v1\"\n");
        auto const before = read_file(home.agent_config());
        {
            // The inner block limits the capture to this one view call.
            test::LogCapture log("warn");
            auto view = build_models_aux_view();
            ASSERT_TRUE(view);
            EXPECT_EQ((*view)["healthCode"], "official_aux_incomplete");
            EXPECT_EQ(log.matching("repair_orphaned_official_aux: image/search aux points at dovu-4.5").size(), 1u);
        }
        EXPECT_EQ(read_file(home.agent_config()), before);

        // With a key the repair writes the table once; a second view changes nothing.
        home.set_official_key("  sk-official  ");
        auto view = build_models_aux_view();
        ASSERT_TRUE(view);
        EXPECT_EQ((*view)["visionReady"], true);
        EXPECT_EQ((*view)["healthCode"], "");
        EXPECT_EQ((*view)["hasOfficialApiKey"], true);
        auto repaired = read_file(home.agent_config());
        EXPECT_NE(repaired.find("[model.\"pelmor-2.1\"]\n"), std::string::npos) << repaired;
        EXPECT_NE(repaired.find("api_key = \"sk-official\"\n"), std::string::npos) << repaired;
        EXPECT_NE(repaired.find("base_url = \"https://api.pelmor.dev/v1\"\n"), std::string::npos) << repaired;
        struct stat info { };
        ASSERT_EQ(::stat(home.agent_config().c_str(), &info), 0);
        // The mask 077 picks the group and other bits, so the file must be open to its owner
        // alone.
        EXPECT_EQ(info.st_mode & 077, 0u); // it holds a key now
        ASSERT_TRUE(build_models_aux_view());
        EXPECT_EQ(read_file(home.agent_config()), repaired);
    }

    TEST(AuxSlots, AnUnreadableConfigIsNeverReplaced)
    {
        test::AuxHome home;
        home.settings();
        fs::create_directories(home.agent_config().parent_path());
        // The bytes ff fe are not valid UTF-8. Set and reset must both fail here, since rewriting
        // the file from text that cannot be read would lose what the user had.
        write_file(home.agent_config(), "[models]\nweb_search = \"\xff\xfe\"\n");
        auto const before = read_file(home.agent_config());
        EXPECT_FALSE(set_models_aux_slots({ .web_search = "x" }));
        EXPECT_FALSE(reset_models_aux_slots());
        EXPECT_EQ(read_file(home.agent_config()), before);
    }

} // namespace
} // namespace pelmor
