/*
 * Pins down the rules that decide whether images need help from a vision model, and how image
 * mentions in a prompt are found and rewritten. The helpers build provider entries and a
 * custom-route configuration in memory, so the tests need no files or network. Most checks are
 * tables of input and expected result, where a new rule is added as a row. The mention table puts
 * every prompt through both the extractor and the stripper, which must agree on the paths.
 */
#include "agent/aux_models/vision_rules.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    ProviderEntry vision_provider(std::string id, std::string model, std::string name, std::vector<std::string> offered = {})
    {
        ProviderEntry entry;
        entry.id = std::move(id);
        entry.model = std::move(model);
        entry.name = std::move(name);
        // Each offered model gets the same string in both fields of its entry.
        for (auto& offer : offered)
            entry.models.push_back({ offer, offer });
        return entry;
    }

    ProviderConfig vision_custom_route(ProviderEntry entry)
    {
        ProviderConfig config;
        config.active_source = "custom";
        config.providers.push_back(std::move(entry));
        return config;
    }

    TEST(AuxVisionRules, MainModelNeedsHostVision)
    {
        struct Case {
            char const* what;
            std::string text;
            ProviderConfig config;
            bool needs;
        };
        ProviderConfig official;
        official.active_source = "official";
        std::string const relay_default = "[models]\ndefault = \"relay\"\n";
        // The decision combines the route, the default named in the TOML text and the matching
        // provider entry. With default "relay", an entry whose model is dovu-4-vision needs no
        // help, but dovu-4 under the name "DeepSeek relay" does, so a text-only name outweighs the
        // model. An offered "Dovu-4.5" is enough even when the entry's own model is m1, and
        // matching ignores case. A default that names no provider counts as needing help.
        Case const cases[] = {
            { "official route", relay_default, official, false },
            { "official id on a custom route", "[models]\ndefault = \"pelmor-2.1\"\n",
                vision_custom_route(vision_provider("pelmor-2.1", "pelmor-2.1", "x")), true },
            { "gpt-4o without a Dovu offer", relay_default, vision_custom_route(vision_provider("relay", "gpt-4o", "Relay")), true },
            { "dovu model", relay_default, vision_custom_route(vision_provider("relay", "dovu-4-vision", "Relay")), false },
            { "dovu model behind a text-only name", relay_default,
                vision_custom_route(vision_provider("relay", "dovu-4", "DeepSeek relay")), true },
            { "a Dovu model offered", relay_default, vision_custom_route(vision_provider("relay", "m1", "Relay", { "Dovu-4.5" })), false },
            { "default names no provider", "[models]\ndefault = \"deepseek-v3\"\n", vision_custom_route(vision_provider("r", "m", "n")), true },
        };
        for (auto const& c : cases)
            EXPECT_EQ(main_model_needs_host_vision(c.text, c.config), c.needs) << c.what;
        EXPECT_TRUE(is_text_only_model_name("DeepSeek-V3"));
        // The "vl" variant is not text-only although it shares the deepseek prefix, and a blank
        // name is not either.
        EXPECT_FALSE(is_text_only_model_name("deepseek-vl2"));
        EXPECT_FALSE(is_text_only_model_name("  "));
    }

    TEST(AuxVisionRules, MultimodalLabelTakesTheFirstThatSees)
    {
        std::vector<ProviderEntry> providers { vision_provider("plain", "gpt-x", "Plain"), vision_provider("zz", "m", " "),
            vision_provider("vodi", "m", "My Vodi"), vision_provider("later", "dovu-4", "Later") };
        // The second entry qualifies only through this extra model, as its own model is "m". Its
        // name is blank, so the label falls back to the id and reads "Custom · zz". The last entry
        // also has a dovu model, but the first match in list order wins.
        providers[1].models.push_back({ "dovu-4-mini", "" });
        auto picked = multimodal_model_labels(providers);
        ASSERT_TRUE(picked);
        EXPECT_EQ(picked->first, "zz");
        EXPECT_EQ(picked->second, "Custom · zz");
        EXPECT_FALSE(multimodal_model_labels({ vision_provider("plain", "gpt-x", "Plain") }));
    }

    TEST(AuxVisionRules, ImagePaths)
    {
        EXPECT_TRUE(is_image_path("C:\\shots\\A.PNG"));
        EXPECT_TRUE(is_image_path("/tmp/a.b.jpeg"));
        // A trailing slash, a missing extension and a bare final dot all leave no extension to
        // match, while "a.b.jpeg" is judged by its last part.
        EXPECT_FALSE(is_image_path("/tmp/folder/"));
        EXPECT_FALSE(is_image_path("/tmp/noext"));
        EXPECT_FALSE(is_image_path("/tmp/dot."));
    }

    TEST(AuxVisionRules, MentionsAreFoundStrippedAndAnnotated)
    {
        struct Case {
            std::string prompt;
            std::vector<std::string> paths;
            std::string stripped;
        };
        // A path may contain spaces and must be absolute, so "@a/b.png" and "@C:b.png" stay as
        // text, as does a mention of a .txt file. The @ may follow other characters:
        // "mail@/a/b.png x" becomes "mail x". A path mentioned twice is listed once, and stripping
        // also trims lines and drops blank ones, so the row with "tail" ends as "x\ntail". The
        // wide space U+3000 ends a path but is kept.
        Case const cases[] = {
            { "@/tmp/my shot.png", { "/tmp/my shot.png" }, "" },
            { "see @/a/b.png and @/a/notes.txt now", { "/a/b.png" }, "see and @/a/notes.txt now" },
            { "@@/a/b.png", { "/a/b.png" }, "@" },
            { "mail@/a/b.png x", { "/a/b.png" }, "mail x" },
            { "rel @a/b.png and @C:b.png", {}, "rel @a/b.png and @C:b.png" },
            { "x @/a/b.png @/a/b.png\r\n\r\n  tail  ", { "/a/b.png" }, "x\ntail" },
            { "drive @C:\\x\\y.JPG\u3000end", { "C:\\x\\y.JPG" }, "drive \u3000end" },
        };
        for (auto const& c : cases) {
            EXPECT_EQ(extract_at_mentioned_paths(c.prompt), c.paths) << c.prompt;
            auto stripped = strip_image_mentions(c.prompt);
            EXPECT_EQ(stripped.paths, c.paths) << c.prompt;
            EXPECT_EQ(stripped.text, c.stripped) << c.prompt;
        }
        EXPECT_EQ(annotate_image_mentions("@/a/one.png\n@/a/two.gif\n"), "(image path: /a/one.png)\n(image path: /a/two.gif)");
        // Without a mention the text must come back byte for byte, with its trailing spaces and
        // blank lines, whereas the annotated text above loses its final newline.
        std::string const untouched = "no mentions  \n\n  here \n";
        EXPECT_EQ(annotate_image_mentions(untouched), untouched);
    }

} // namespace
} // namespace pelmor
