/*
 * Checks the handling of agent definition files: which names are accepted, how a description is
 * taken from the front matter, how folders are scanned and merged, and how a new file is
 * scaffolded. The first two tests run tables of plain strings, the last two work on files in a
 * temporary home. The parts meet in the scaffold test, where a requested name becomes a file name
 * and the written template is read back by the description reader.
 */
#include "agent/config/custom_agents.hpp"

#include "../data/cli_tool_world.hpp"
#include "foundation/app_paths/app_paths.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;
    using test::write_file;

    // Whitespace is turned into dashes before the name is judged, and a run of it gives one dash.
    // In "a - b" the typed dash stays and the two spaces add just one more, hence "a--b". The
    // first character must be a letter or digit, although '.', '_' and '-' are fine later on.
    // Separators have their own message, which also covers a NUL byte. The limit of 64 is
    // inclusive, and README is reserved in either case.
    TEST(CustomAgents, NameRules)
    {
        struct Case {
            std::string requested;
            std::string expected; // the name, or the error text
        };
        std::string const only = "agent name may only contain letters, digits, '.', '_' and '-'";
        std::vector<Case> cases {
            { "My  Review Agent", "My-Review-Agent" },
            { "a - b", "a--b" },
            { "line\nbreak", "line-break" },
            { "code.reviewer_2", "code.reviewer_2" },
            { "code reviewer", "code-reviewer" },
            { "_x", only },
            { "-x", only },
            { ".x", only },
            { "caf\xC3\xA9", only },
            { "a/b", "agent name must not contain path separators" },
            { "a\\b", "agent name must not contain path separators" },
            { std::string("a\0b", 3), "agent name must not contain path separators" },
            { "..", "invalid agent name" },
            { "README", "reserved agent name" },
            { "readme", "reserved agent name" },
            { std::string(65, 'a'), "agent name too long (max 64)" },
            { std::string(64, 'a'), std::string(64, 'a') },
            { "   ", "agent name is required" },
        };
        for (auto const& c : cases) {
            auto got = validate_agent_name(c.requested);
            // A single expected column serves both outcomes: the cleaned name on success, the
            // message on failure.
            EXPECT_EQ(got ? *got : got.error().message, c.expected) << c.requested;
        }
    }

    // The opening --- must be the very first bytes, so a blank line or a byte order mark before it
    // means no description. The closing --- is required as well, and one that comes after more
    // than 5000 bytes does not count. For a block marker such as > the first indented line below
    // is the result; if the next line is not indented, there is none. Quotes, repeated spaces and
    // the carriage return are removed.
    TEST(CustomAgents, DescriptionReader)
    {
        struct Case {
            std::string text;
            std::optional<std::string> expected;
        };
        std::vector<Case> cases {
            { "---\ndescription: \"Reviews  code\"\n---\nbody", "Reviews code" },
            { "---\nname: x\ndescription: >\n  first line\n  second line\n---\n", "first line" },
            { "---\ndescription: |-\nkey: value\n---\n", std::nullopt },
            { "---\n  description: indented one\n---\n", "indented one" },
            { "\n---\ndescription: late\n---\n", std::nullopt },
            { "\xEF\xBB\xBF---\ndescription: bom\n---\n", std::nullopt },
            { "---\r\ndescription: crlf text \r\n---\r\n", "crlf text" },
            { "---\ndescription:\n---\n", std::nullopt },
            { "---\ndescription: unclosed\n", std::nullopt },
            { "---\ndescription: far\n" + std::string(5000, 'x') + "\n---\n", std::nullopt },
        };
        // The message is cut to 60 characters because one case is over 5000 long.
        for (auto const& c : cases)
            EXPECT_EQ(read_agent_description(c.text), c.expected) << c.text.substr(0, 60);
    }

    TEST(CustomAgents, ScanCatalogAndListing)
    {
        test::CliToolHome world;
        auto home = world.dir / "home";
        auto user = home / ".dovu" / "agents";
        write_file(user / "Reviewer.md", "---\ndescription: Looks at diffs\n---\n");
        write_file(user / "notes.MARKDOWN", "x");
        write_file(user / "README.md", "x");
        write_file(user / ".hidden.md", "x");
        write_file(user / "plan.txt", "x");
        write_file(user / "Plan.MD", "x");
        // A folder with a matching name, which the scan must skip just as it skips README, the
        // hidden file and the .txt file.
        fs::create_directories(user / "x.md");
        write_file(home / ".dovu" / "personas" / "calm.toml", "x");
        auto project = world.dir / "project";
        write_file(project / ".dovu" / "agents" / "reviewer.md", "project one");
        write_file(agent_home_dir("independent") / "agents" / "writer.md", "agent home");

        // The extension matches in any case, and names sort without regard to case: by bytes,
        // "notes" would come after "Plan" and "Reviewer".
        auto scanned = scan_agent_dir(user);
        ASSERT_EQ(scanned.size(), 3u);
        EXPECT_EQ(scanned[0].name, "notes");
        EXPECT_EQ(scanned[1].name, "Plan");
        EXPECT_EQ(scanned[2].name, "Reviewer");

        // The catalog holds one agent per name, ignoring case: the project's "reviewer" replaces
        // the user's "Reviewer". Builtins come first, the rest follow in sorted order, and a file
        // from the agent home counts as "user".
        auto catalog = agents_catalog_listing(project.string());
        std::vector<std::string> names, sources;
        for (auto const& a : catalog["agents"]) {
            names.push_back(a["name"]);
            sources.push_back(a["source"]);
        }
        EXPECT_EQ(names, (std::vector<std::string> { "explore", "general-purpose", "notes", "Plan", "reviewer", "writer" }));
        EXPECT_EQ(sources, (std::vector<std::string> { "builtin", "builtin", "user", "user", "project", "user" }));
        EXPECT_FALSE(catalog["agents"][0].contains("path"));
        // A blank project path is treated as no project, so the key is left out.
        EXPECT_FALSE(agents_catalog_listing("  ").contains("projectDir"));

        // Unlike the catalog, this listing does not merge: the project's "reviewer" comes first
        // and the user's "Reviewer" is still there, with its description.
        auto listed = discover_agent_personas(project.string());
        ASSERT_GE(listed["agents"].size(), 4u);
        EXPECT_EQ(listed["agents"][0]["scope"], "project");
        EXPECT_EQ(listed["agents"][0]["name"], "reviewer");
        // Stays false if the entry is missing, so the check below covers both its presence and its
        // text.
        bool described = false;
        for (auto const& a : listed["agents"])
            if (a["name"] == "Reviewer")
                described = a["description"] == "Looks at diffs";
        EXPECT_TRUE(described);
        EXPECT_EQ(listed["personas"].size(), 1u);
        EXPECT_EQ(listed["userAgentsDir"], (agent_home_dir("independent") / "agents").string());
        EXPECT_TRUE(discover_agent_personas(std::nullopt)["projectAgentsDir"].is_null());
    }

    TEST(CustomAgents, ScaffoldWritesOnceThenAsksForForce)
    {
        test::CliToolHome world;
        auto made = scaffold_agent_file({ .name = "code reviewer" });
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ((*made)["name"], "code-reviewer");
        EXPECT_EQ((*made)["created"], true);
        auto path = fs::path((*made)["path"].get<std::string>());
        EXPECT_EQ(path.filename(), "code-reviewer.md");
        auto text = test::read_file(path);
        EXPECT_TRUE(text.starts_with("---\nname: code-reviewer\ndescription: >\n  Custom agent definition for `code-reviewer`."));
        // The template puts its description under a > marker, so this proves the reader
        // understands what the scaffold writes. The 28 characters end just before the backtick
        // that opens the name.
        EXPECT_EQ(read_agent_description(text)->substr(0, 28), "Custom agent definition for ");

        // Text unlike the template, so that a refused call that wrote anyway would show.
        write_file(path, "edited");
        auto again = scaffold_agent_file({ .name = "code-reviewer" });
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "agent already exists: " + path.string() + " (pass force to overwrite)");
        EXPECT_EQ(test::read_file(path), "edited");
        // The line break in the description becomes a space, which keeps the text on one indented
        // line of the block. An overwrite reports created as false.
        auto forced = scaffold_agent_file({ .name = "code-reviewer", .force = true, .description = "Two\nlines" });
        EXPECT_EQ((*forced)["overwritten"], true);
        EXPECT_EQ((*forced)["created"], false);
        EXPECT_NE(test::read_file(path).find("  Two lines\n"), std::string::npos);

        // Scope is trimmed and compared without case: " Project " gets as far as the missing path
        // instead of being called unknown.
        EXPECT_EQ(scaffold_agent_file({ .name = "x", .scope = " Project " }).error().message, "project path required for project scope");
        EXPECT_EQ(scaffold_agent_file({ .name = "x", .scope = "team" }).error().message, "unknown agent scope: team");
        // A path with ".." in it is refused as written, not resolved to "/b" first.
        EXPECT_EQ(scaffold_agent_file({ .name = "x", .scope = "project", .project_path = "/a/../b" }).error().message,
            "invalid project path");
    }

} // namespace
} // namespace pelmor
