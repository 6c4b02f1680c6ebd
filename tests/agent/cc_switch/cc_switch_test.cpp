/*
 * Covers the import of providers from a CC Switch database, from finding the file to writing the
 * provider tables. The locator picks a path, the reader turns rows into records, the converter
 * parses each record's settings, and the scan and import build on those steps. The fixture points
 * the environment variables at a temporary home, and databases are made by the sqlite3 shell,
 * which must be installed. Several tests compare the database bytes before and after, because the
 * source must never be changed. The import runs first against an in-memory store and finally
 * against the real one.
 */
#include "cc_switch_import/cc_switch_convert.hpp"
#include "cc_switch_import/cc_switch_db.hpp"
#include "cc_switch_import/cc_switch_jobs.hpp"
#include "foundation/child_run/child_run.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor::cc_switch {
namespace {

    namespace fs = std::filesystem;
    using nlohmann::json;
    using nlohmann::ordered_json;

    // A CC Switch database made by the sqlite3 shell, as CC Switch would leave it.
    void make_db(fs::path const& path, std::string const& rows_sql, bool with_table = true)
    {
        fs::create_directories(path.parent_path());
        // Without the providers table the file is still a valid database, which lets a test get
        // past opening and fail at the query.
        std::string sql = with_table ? "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT, name TEXT, "
                                       "website_url TEXT, category TEXT, settings_config TEXT, is_current INTEGER, "
                                       "sort_index INTEGER);"
                                     : "CREATE TABLE other (x);";
        auto ran = run_child({ .program = "sqlite3", .arguments = { path.string(), sql + rows_sql } },
            { .time_limit = std::chrono::seconds(20) });
        // A failed ASSERT leaves only this helper and not the calling test, so the caller carries
        // on and its own checks fail too.
        ASSERT_TRUE(ran) << ran.error().message;
        ASSERT_EQ(ran->status.code, 0) << ran->stderr_text();
    }

    // Wraps the TOML text as the "config" string of a JSON object, the shape that the
    // settings_config column holds.
    std::string settings(std::string const& toml)
    {
        return json({ { "config", toml } }).dump();
    }

    // Doubles each single quote, as SQL requires inside a literal: it's becomes 'it''s'.
    std::string quoted_sql(std::string const& text)
    {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

    // Only the id is quoted here. The other arguments are pasted in as SQL, so callers quote text
    // themselves and can also pass NULL or a value of the wrong type, such as 'yes' for
    // is_current.
    std::string row(std::string const& id, std::string const& name, std::string const& settings_sql,
        std::string const& category = "NULL", std::string const& sort = "NULL", std::string const& current = "0")
    {
        return "INSERT INTO providers VALUES(" + quoted_sql(id) + ",'dovubuild'," + name + ",'https://site.test',"
            + category + "," + settings_sql + "," + current + "," + sort + ");";
    }

    // Builds a minimal configuration whose default names its single model table, so conversion
    // always lands on p with the model m1.
    std::string provider_toml(std::string const& base_url, std::string const& key, std::string const& extra = "")
    {
        return "[models]\ndefault = \"p\"\n\n[model.p]\nmodel = \"m1\"\nbase_url = \"" + base_url + "\"\napi_key = \""
            + key + "\"\n" + extra;
    }

    class CcSwitch : public ::testing::Test {
    protected:
        fs::path db() const { return dir / "cc-switch.db"; }

        // Must stay ahead of the members below, which build their paths from it. Being destroyed
        // last, it also keeps the folder in place until the variables are restored.
        test::TempDir home;
        fs::path dir = home / "ccs";
        // The surrounding spaces are deliberate: the tests expect the database at the unpadded
        // path, so the locator has to trim the value.
        test::ScopedEnv cc_dir { "DOVU_APP_CC_SWITCH_DIR", "  " + (home / "ccs").string() + "  " };
        // This variable and the next are unset so that a CC Switch folder on the machine running
        // the tests cannot leak into the results.
        test::ScopedEnv cc_home { "CC_SWITCH_HOME", std::nullopt };
        test::ScopedEnv user_profile { "USERPROFILE", std::nullopt };
        test::ScopedEnv home_env { "HOME", (home / "user").string() };
        test::ScopedEnv app_data { "APPDATA", (home / "appdata").string() };
    };

    TEST_F(CcSwitch, LocatorTriesEachFolderOnce)
    {
        // Names the fixture's folder again with other letter case and a trailing slash. Only two
        // paths are expected below, so such spellings count as the same folder.
        test::ScopedEnv same { "CC_SWITCH_HOME", (home / "CCS/").string() };
        // Settings that do not parse are passed over, and the search goes on with the remaining
        // folders.
        test::write_file(home / "appdata" / "com.ccswitch.desktop" / "app_paths.json", "{not json");
        auto none = locate_cc_switch_db();
        EXPECT_FALSE(none.db_path);
        EXPECT_EQ(none.tried_paths,
            (std::vector<std::string> { db().string(), (home / "user" / ".cc-switch" / "cc-switch.db").string() }));

        // The override in CC Switch's settings, as an object with a value under ~.
        fs::create_directories(home / "user" / "elsewhere");
        test::write_file(home / "appdata" / "com.ccswitch.desktop" / "app_paths.json",
            R"({"app_config_dir_override": {"value": " ~/elsewhere "}})");
        make_db(home / "user" / "elsewhere" / "cc-switch.db", "");
        auto found = locate_cc_switch_db();
        ASSERT_TRUE(found.db_path);
        EXPECT_EQ(*found.db_path, home / "user" / "elsewhere" / "cc-switch.db");
        // The override brings a third candidate folder into play, yet two paths are listed, so a
        // hit does not come with every candidate.
        EXPECT_EQ(found.tried_paths.size(), 2u);

        // A folder named cc-switch.db is no database.
        fs::create_directories(db());
        // A number is no usable override. The database under "elsewhere" still exists, so finding
        // nothing also shows that the earlier override is not remembered.
        test::write_file(home / "appdata" / "com.ccswitch.desktop" / "app_paths.json", R"({"app_config_dir_override": 7})");
        auto folder = locate_cc_switch_db();
        EXPECT_FALSE(folder.db_path);

        // Settings that are a FIFO are not waited on.
        fs::remove(home / "appdata" / "com.ccswitch.desktop" / "app_paths.json");
        // The old file has to be removed first because mkfifo fails on an existing path. A plain
        // open for reading would block here until some writer appeared.
        ASSERT_EQ(::mkfifo((home / "appdata" / "com.ccswitch.desktop" / "app_paths.json").c_str(), 0600), 0);
        auto fifo = locate_cc_switch_db();
        EXPECT_FALSE(fifo.db_path);
        EXPECT_EQ(fifo.tried_paths.size(), 2u);
    }

    TEST_F(CcSwitch, ReaderFailuresAndOrder)
    {
        test::write_file(db(), "this is not a database, just text that is long enough to have a header.......");
        auto not_sqlite = read_cc_switch_providers(db());
        ASSERT_FALSE(not_sqlite);
        // Both prefixes are accepted because SQLite may not look at the header until the first
        // statement runs, so the point where a bad file is noticed can vary.
        EXPECT_TRUE(not_sqlite.error().message.starts_with("open CC Switch db (read-only): ")
            || not_sqlite.error().message.starts_with("query providers: "))
            << not_sqlite.error().message;
        fs::remove(db());
        EXPECT_TRUE(read_cc_switch_providers(db()).error().message.starts_with("open CC Switch db (read-only): "));
        EXPECT_FALSE(fs::exists(db())) << "the reader must never create the file";

        // A real database without the table opens fine and fails one step later, hence the other
        // prefix.
        make_db(db(), "", false);
        EXPECT_TRUE(read_cc_switch_providers(db()).error().message.starts_with("query providers: "));
        fs::remove(db());

        // The rows go in as b, a, c and must come out as c, b, a: sort_index 1, then 2, then NULL
        // last. A current flag of 2 reads as true and the text 'yes' as false. The 'claude' row
        // has the lowest index but another app_type, so it is left out.
        make_db(db(),
            row("b", "'Beta'", quoted_sql(settings("x")), "NULL", "2", "'yes'") + row("a", "'Alpha'", quoted_sql("{}"), "NULL", "NULL", "NULL")
                + row("c", "'Gamma'", quoted_sql("{}"), "NULL", "1", "2")
                + "INSERT INTO providers VALUES('z','claude','Other',NULL,NULL,'{}',1,0);");
        auto rows = read_cc_switch_providers(db());
        ASSERT_TRUE(rows) << rows.error().message;
        ASSERT_EQ(rows->size(), 3u);
        EXPECT_EQ((*rows)[0].id, "c");
        EXPECT_TRUE((*rows)[0].is_current);
        EXPECT_EQ((*rows)[1].id, "b");
        EXPECT_FALSE((*rows)[1].is_current);
        EXPECT_EQ((*rows)[2].id, "a");
        EXPECT_FALSE((*rows)[2].category);
        fs::remove(db());

        // One row with NULL settings fails the whole read; it is not skipped.
        make_db(db(), row("n", "'Null settings'", "NULL"));
        EXPECT_TRUE(read_cc_switch_providers(db()).error().message.starts_with("row: "));
    }

    TEST_F(CcSwitch, AWritersLockFailsTheReadAndNothingIsWritten)
    {
        make_db(db(), row("a", "'A'", quoted_sql(settings(provider_toml("https://a.test", "sk-aaaa")))));
        auto before = test::read_file(db());
        // The shell's input is a pipe that stays open, so its transaction lasts until the test
        // sends the rollback.
        auto writer = start_child({ .program = "sqlite3", .arguments = { db().string() } },
            platform::StdinMode::pipe);
        ASSERT_TRUE(writer) << writer.error().message;
        ASSERT_TRUE(writer->write_stdin("BEGIN EXCLUSIVE;\nUPDATE providers SET name = 'B';\n"));
        // The journal file appears once the UPDATE has begun inside the exclusive transaction, so
        // it is the sign that the lock is held. Reading before that could succeed and make the
        // test unreliable.
        ASSERT_TRUE(test::eventually([&] { return fs::exists(fs::path(db().string() + "-journal")); },
            std::chrono::seconds(10)));
        auto locked = read_cc_switch_providers(db());
        ASSERT_FALSE(locked);
        EXPECT_NE(locked.error().message.find("locked"), std::string::npos) << locked.error().message;
        (void)writer->write_stdin("ROLLBACK;\n.quit\n");
        // End of input lets the shell exit, and waiting for it ensures that the rollback is
        // finished before the bytes are compared.
        writer->close_stdin();
        (void)writer->wait_for(std::chrono::seconds(10));
        EXPECT_EQ(test::read_file(db()), before);
    }

    TEST_F(CcSwitch, AJournalThatIsNotAFileIsNotWaitedOn)
    {
        make_db(db(), row("a", "'A'", quoted_sql(settings(provider_toml("https://a.test", "sk-aaaa")))));
        auto const journal = db().string() + "-journal";
        // SQLite looks for a journal beside the database before it reads, and opening this one for
        // reading would block for want of a writer.
        ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
        // The destructor of a future from std::async waits for its task, so a stuck scan has to be
        // released below before the test can return.
        auto scan = std::async(std::launch::async, [] { return scan_cc_switch({}); });
        bool const answered = scan.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!answered) {
            // Lets a reader stuck on the FIFO go, so the test can end.
            auto fd = ::open(journal.c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing succeeds only while a reader has the FIFO open.
            // Closing it again gives that reader end of file; if nobody is reading, the open fails
            // and there is nothing to close.
            if (fd >= 0)
                ::close(fd);
        }
        // Collected before the assertion, so the scan is over when the fixture removes its folder.
        auto result = scan.get();
        ASSERT_TRUE(answered) << "the scan waited on the journal";
        EXPECT_EQ(result["status"], "error");
        EXPECT_EQ(result["error"], "open CC Switch db (read-only): " + journal + " is not a regular file");
    }

    TEST_F(CcSwitch, AQueryThatNeverEndsIsStopped)
    {
        // A providers view over an endless recursive query: sorting it never yields a row.
        fs::create_directories(dir);
        auto made = run_child({ .program = "sqlite3",
                                  .arguments = { db().string(),
                                      "CREATE VIEW providers AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                      "FROM c) SELECT 'p' || x AS id, 'dovubuild' AS app_type, 'n' AS name, NULL AS "
                                      "website_url, NULL AS category, '{}' AS settings_config, 0 AS is_current, x AS "
                                      "sort_index FROM c;" } },
            { .time_limit = std::chrono::seconds(20) });
        ASSERT_TRUE(made && made->status.code == 0);
        // On a thread of its own, so that a scan that never ends fails the test instead of
        // hanging it.
        auto answer = std::make_shared<std::promise<ordered_json>>();
        auto scanned = answer->get_future();
        // The thread is detached because a future from std::async would wait in its destructor.
        // The shared pointer keeps the promise alive if the test gives up first and the thread
        // finishes later.
        std::thread([answer] { answer->set_value(scan_cc_switch({})); }).detach();
        ASSERT_EQ(scanned.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the scan never ended";
        auto result = scanned.get();
        EXPECT_EQ(result["status"], "error");
        // "interrupted" is SQLite's own text for a statement that was told to stop. The "row: "
        // prefix places it at fetching a row, after the query had been accepted.
        EXPECT_EQ(result["error"], "row: interrupted") << result.dump();
    }

    TEST_F(CcSwitch, Conversion)
    {
        test::ScopedEnv key_env { "CC_TEST_KEY", "  sk-from-env  " };
        // One struct serves both outcomes. A row that leaves model and base_url empty expects a
        // failure, and id_or_error then holds the start of the message; otherwise it holds the id.
        struct Case {
            std::string settings;
            std::string id_or_error;
            std::string model = "";
            std::string base_url = "";
            std::string key = "";
            std::string backend = "responses";
            std::string name = "Fallback";
        };
        // The table named by the default wins; when it names none, as "nope" does, the table that
        // is there is used. A missing or empty model becomes the table's id, and a missing name
        // becomes the fallback passed in. An empty api_key is looked up through env_key, with both
        // the variable's name and its value trimmed, and an unset variable leaves the key empty
        // without failing. A key set before any model table is ignored.
        Case const cases[] = {
            { "not json", "settings_config json: " },
            { "[1]", "settings_config missing config string" },
            { R"({"config": 3})", "settings_config missing config string" },
            { settings("  \n "), "empty config.toml" },
            { settings("# only\n[models]\ndefault = \"x\"\n"), "no [model.<id>] table found" },
            { settings("[models]\ndefault = \"b\"\n[model.a]\nbase_url = \"u1\"\n[model.b]\nbase_url = \"u2\"\n"), "b", "b", "u2" },
            { settings("[model.only]\nbase_url = \"u\"\n[models]\ndefault = \"nope\"\n"), "only", "only", "u" },
            { settings("[model.\" spaced id \"]\nbase_url = 'x' # comment\nname = \"N\"\n"), " spaced id ", " spaced id ", "x", "",
                "responses", "N" },
            { settings("[model.p] # c\nbase_url = \"no\"\n[model.q]\nbase_url = \"a #b\"\n"), "q", "q", "\"a" },
            { settings("[model.e]\nbase_url = \"say \\\"hi\\\"\"\napi_key = 'a\\\\b'\napi_backend = \"chat\"\n"), "e", "e",
                "say \"hi\"", "a\\b", "chat" },
            { settings("[model.k]\nbase_url = \"u\"\napi_key = \"\"\nenv_key = \" CC_TEST_KEY \"\n"), "k", "k", "u", "sk-from-env" },
            { settings("[model.k]\nbase_url = \"u\"\nenv_key = \"CC_TEST_UNSET_VAR\"\n"), "k", "k", "u", "" },
            { settings("api_key = \"early\"\n[model.m]\nmodel = \"\"\nbase_url = \"u\"\n"), "m", "m", "u", "" },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.settings);
            auto converted = convert_cc_switch_settings(c.settings, "Fallback");
            if (c.model.empty() && c.base_url.empty()) {
                ASSERT_FALSE(converted);
                EXPECT_TRUE(converted.error().message.starts_with(c.id_or_error)) << converted.error().message;
                continue;
            }
            ASSERT_TRUE(converted) << converted.error().message;
            EXPECT_EQ(converted->id, c.id_or_error);
            EXPECT_EQ(converted->model, c.model);
            EXPECT_EQ(converted->base_url, c.base_url);
            EXPECT_EQ(converted->api_key, c.key);
            EXPECT_EQ(converted->api_backend, c.backend);
            EXPECT_EQ(converted->name, c.name);
        }
        auto proxy = [](std::string url, std::string key) {
            return is_local_proxy_config({ .base_url = std::move(url), .api_key = std::move(key) });
        };
        // Either sign is enough: the placeholder key, trimmed and in any letter case, or a local
        // host with a port. The same host without a port does not count.
        EXPECT_TRUE(proxy("https://x.test", "  PROXY_Managed "));
        EXPECT_TRUE(proxy("http://LocalHost:8080/v1", "k"));
        EXPECT_TRUE(proxy("http://127.0.0.1:1/v1", "k"));
        EXPECT_FALSE(proxy("http://localhost/v1", "k"));
        // Letters are lowered, outer spaces trimmed and each inner space becomes one dash without
        // merging, so "a  b--c" gives "a--b--c". A blank name gives way to the second argument, a
        // name with nothing usable or with a leading underscore ends as "imported", and the result
        // is cut at 48 characters.
        EXPECT_EQ(suggest_provider_id("  My Provider!  ", ""), "my-provider");
        EXPECT_EQ(suggest_provider_id("", ""), "imported");
        EXPECT_EQ(suggest_provider_id(" ", "Fallback.ID"), "fallback.id");
        EXPECT_EQ(suggest_provider_id("\xE6\x99\xBA\xE8\xB0\xB1", ""), "imported");
        EXPECT_EQ(suggest_provider_id("_under", ""), "imported");
        EXPECT_EQ(suggest_provider_id("a  b--c", ""), "a--b--c");
        EXPECT_EQ(suggest_provider_id(std::string(60, 'Q'), ""), std::string(48, 'q'));
    }

    TEST_F(CcSwitch, ScanStatuses)
    {
        auto none = scan_cc_switch({});
        EXPECT_EQ(none["status"], "not_found");
        EXPECT_EQ(none["error"], "CC Switch database not found");
        EXPECT_FALSE(none.contains("dbPath"));
        EXPECT_FALSE(none["triedPaths"].empty());

        // Each row aims at one status and shows which check comes first. "o" has broken settings
        // but the category official, so it is never reported as invalid, while "Official" with a
        // capital is not recognised and fails conversion. "nk" has a local proxy URL and a blank
        // key, and the missing key is what gets reported.
        make_db(db(),
            row("o", "'Official'", quoted_sql("broken"), "'official'", "1")
                + row("v", "'Broken'", quoted_sql("broken"), "'Official'", "2")
                + row("nb", "'No Base'", quoted_sql(settings("[model.x]\nmodel = \"m\"\n")), "NULL", "3")
                + row("nk", "'No Key'", quoted_sql(settings(provider_toml("http://localhost:9/v1", "   "))), "NULL", "4")
                + row("px", "'Proxied'", quoted_sql(settings(provider_toml("https://p.test", "proxy_managed"))), "NULL", "5")
                + row("ex", "'Deep Seek'", quoted_sql(settings(provider_toml("https://d.test", "sk-abcdef"))), "NULL", "6")
                + row("ok", "'  '", quoted_sql(settings(provider_toml("https://o.test", "abc"))), "NULL", "7"));
        auto before = test::read_file(db());
        // "Deep Seek" becomes deep-seek and meets the first id. The row with the blank name
        // becomes imported, which differs from "Imported" in case only and still counts as free.
        auto scan = scan_cc_switch({ "deep-seek", "Imported" });
        EXPECT_EQ(test::read_file(db()), before);
        ASSERT_EQ(scan["status"], "ok") << scan.dump(2);
        EXPECT_EQ(scan["dbPath"], db().string());
        EXPECT_FALSE(scan.contains("error"));
        std::map<std::string, ordered_json> items;
        for (auto const& item : scan["items"])
            items[item["sourceId"]] = item;
        ASSERT_EQ(items.size(), 7u);
        EXPECT_EQ(items["o"]["status"], "official");
        EXPECT_EQ(items["o"]["statusDetail"], "Official Pelmor login \u2014 use Account tab");
        EXPECT_EQ(items["v"]["status"], "invalid");
        EXPECT_TRUE(items["v"]["statusDetail"].get<std::string>().starts_with("settings_config json: "));
        EXPECT_EQ(items["nb"]["statusDetail"], "missing base_url");
        EXPECT_EQ(items["nk"]["status"], "missing_key");
        EXPECT_EQ(items["nk"]["hasApiKey"], true);
        EXPECT_FALSE(items["nk"].contains("keyHint"));
        EXPECT_EQ(items["px"]["status"], "proxy_managed");
        EXPECT_EQ(items["ex"]["status"], "exists");
        EXPECT_EQ(items["ex"]["statusDetail"], "id `deep-seek` already present \u2014 will overwrite");
        // The hint is an ellipsis and the last four characters, so sk-abcdef shows cdef; the
        // three-character key further down appears whole.
        EXPECT_EQ(items["ex"]["keyHint"], "\u2026cdef");
        EXPECT_EQ(items["ok"]["suggestedId"], "imported");
        EXPECT_EQ(items["ok"]["status"], "importable");
        EXPECT_EQ(items["ok"]["keyHint"], "\u2026abc");
        EXPECT_FALSE(items["ok"].contains("statusDetail"));
        EXPECT_EQ(items["ok"]["model"], "m1");
        for (auto const& [id, item] : items)
            EXPECT_EQ(item.dump().find("sk-abcdef"), std::string::npos);

        fs::remove(db());
        // A row that cannot be read turns the whole scan into an error with an empty list, unlike
        // settings that cannot be converted, which mark only their own item.
        make_db(db(), row("n", "NULL", quoted_sql("{}")));
        auto broken = scan_cc_switch({});
        EXPECT_EQ(broken["status"], "error");
        EXPECT_TRUE(broken["error"].get<std::string>().starts_with("row: "));
        EXPECT_TRUE(broken["items"].empty());
    }

    // The provider tables as a map, for the import's own rules.
    struct MemoryStore {
        std::map<std::string, CcSwitchProviderWrite> tables;
        // Keeps each write in order, including repeats of an id that the map would hide.
        std::vector<std::string> writes;
        std::optional<std::string> active;
        CcSwitchProviderStore store()
        {
            // The callbacks capture this, so the MemoryStore must outlive the store it returns;
            // view itself is copied into them.
            auto view = [this] {
                ordered_json providers = ordered_json::array();
                for (auto const& [id, table] : tables)
                    providers.push_back(id);
                return ordered_json { { "providers", providers } };
            };
            return { .existing_ids =
                         [this] {
                             std::set<std::string> ids;
                             for (auto const& [id, table] : tables)
                                 ids.insert(id);
                             return ids;
                         },
                .upsert =
                    [this, view](CcSwitchProviderWrite const& write) -> Result<ordered_json> {
                        // Stands in for a store that turns an id down, so that a failed write can
                        // be told apart from a failed conversion.
                        if (write.id == "refused")
                            return fail(Errc::invalid_argument, "invalid provider id");
                        tables[write.id] = write;
                        writes.push_back(write.id);
                        return view();
                    },
                .activate_custom = [this, view](std::string const& id) -> Result<ordered_json> {
                    if (!tables.contains(id))
                        return fail(Errc::not_found, "unknown provider `" + id + "`");
                    active = id;
                    return view();
                },
                .load = [view]() -> Result<ordered_json> { return view(); } };
        }
    };

    TEST_F(CcSwitch, ImportPolicies)
    {
        MemoryStore memory;
        // No database exists yet in either call, so the first message shows that an empty
        // selection is rejected before the file is looked for.
        EXPECT_EQ(import_cc_switch({}, memory.store()).error().message, "no providers selected");
        EXPECT_EQ(import_cc_switch({ .source_ids = { "a" } }, memory.store()).error().message,
            "CC Switch database not found");
        // "Acme" and "ACME" both suggest the id acme, which sets up the clashes that the policies
        // have to settle.
        make_db(db(),
            row("a", "'Acme'", quoted_sql(settings(provider_toml("https://a.test", "sk-a"))), "NULL", "1")
                + row("a2", "'ACME'", quoted_sql(settings(provider_toml("https://a2.test", "sk-b"))), "NULL", "2")
                + row("off", "'Off'", quoted_sql(settings(provider_toml("https://o.test", "k"))), "'official'", "3")
                + row("nokey", "'Nk'", quoted_sql(settings(provider_toml("https://n.test", ""))), "NULL", "4")
                + row("px", "'Px'", quoted_sql(settings(provider_toml("http://127.0.0.1:8/v1", "k"))), "NULL", "5")
                + row("bad", "'Bad'", quoted_sql("{"), "NULL", "6")
                + row("ref", "'Refused'", quoted_sql(settings(provider_toml("https://r.test", "k"))), "NULL", "7"));
        auto before = test::read_file(db());

        auto run = [&](std::vector<std::string> ids, std::optional<std::string> policy,
                       std::optional<std::string> activate = std::nullopt) {
            auto result = import_cc_switch({ ids, policy, activate }, memory.store());
            EXPECT_TRUE(result) << result.error().message;
            return result ? *result : ordered_json();
        };
        // Ids are matched exactly, so "A" and " a" are unknown, and the repeated "a" is imported
        // twice: with no policy the second write replaces the first, giving two imports, no skips
        // and two writes of acme. The id to activate is trimmed.
        auto first = run({ "a", "a", "A", " a", "off", "nokey", "px", "bad", "ref" }, std::nullopt, "  acme ");
        EXPECT_EQ(first["imported"], 2);
        EXPECT_EQ(first["skipped"], 0);
        EXPECT_EQ(memory.writes, (std::vector<std::string> { "acme", "acme" }));
        EXPECT_EQ(memory.tables["acme"].model_entry_name, "m1");
        EXPECT_EQ(memory.active, "acme");
        // Failures are listed in the order of the request, and none of them stops the ids after
        // it. The reason for "bad" is taken from the converter because it includes the JSON
        // parser's own wording.
        std::vector<std::string> reasons;
        for (auto const& f : first["failed"])
            reasons.push_back(f["sourceId"].get<std::string>() + ": " + f["reason"].get<std::string>());
        EXPECT_EQ(reasons,
            (std::vector<std::string> { "A: provider not found in CC Switch database",
                " a: provider not found in CC Switch database",
                "off: official or empty base_url cannot be imported as custom", "nokey: missing api_key",
                "px: proxy-managed config (local proxy URL or placeholder key)",
                "bad: " + convert_cc_switch_settings("{", "").error().message,
                "ref: invalid provider id" }));

        // The policy is trimmed and read without regard to case. acme is taken, so "a" becomes
        // acme-2, and "a2" becomes acme-3 because the id just written in this run counts as taken.
        auto renamed = run({ "a", "a2" }, "  ReName ");
        EXPECT_EQ(renamed["imported"], 2);
        EXPECT_TRUE(memory.tables.contains("acme-2"));
        EXPECT_TRUE(memory.tables.contains("acme-3"));
        // An empty policy skips existing ids, unlike an absent one. The provider list is still
        // returned although nothing was written, so it has to come from the store's load.
        auto skipped = run({ "a", "a2" }, "");
        EXPECT_EQ(skipped["imported"], 0);
        EXPECT_EQ(skipped["skipped"], 2);
        EXPECT_TRUE(skipped.contains("providers"));
        // Activation is tried even when the only provider was skipped. Its failure is added to the
        // failed list, and the call as a whole still succeeds.
        auto unknown = run({ "a" }, "skip", "nobody");
        EXPECT_EQ(unknown["failed"][0]["reason"], "imported but activate failed: unknown provider `nobody`");
        EXPECT_EQ(test::read_file(db()), before);
    }

} // namespace
} // namespace pelmor::cc_switch

#include "agent/config/providers.hpp"
#include "commands/providers/cc_switch_store.hpp"

#include <sys/stat.h>
#include <toml++/toml.h>

namespace pelmor::cc_switch {
namespace {

    // The import through the real provider tables: what it writes reads as TOML, keeps the
    // keys owner-only, and the CC Switch file is left as it was.
    TEST_F(CcSwitch, ImportWritesProviderTables)
    {
        // Redirects the application's home into the temporary folder; it must be set before the
        // store is used, or the import would write to the user's real configuration.
        test::ScopedEnv app_home { "PELMOR_GUI_HOME", (home / "app").string() };
        make_db(db(),
            row("a", "'Acme Cloud'", quoted_sql(settings(provider_toml("https://a.test/v1", "sk-acme-1234"))), "NULL", "1")
                + row("b", "'Beta'", quoted_sql(settings(provider_toml("https://b.test", "sk-beta-5678"))), "NULL", "2"));
        auto before = test::read_file(db());
        auto result = import_cc_switch({ { "a", "b" }, std::nullopt, "beta" }, commands::cc_switch_provider_store());
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ((*result)["imported"], 2) << result->dump(2);
        EXPECT_TRUE((*result)["failed"].empty()) << result->dump(2);
        ASSERT_TRUE(result->contains("providers"));
        auto text = test::read_file(agent_home_config_path());
        auto parsed = toml::parse(text);
        EXPECT_EQ(parsed["model"]["acme-cloud"]["api_key"].value_or(std::string()), "sk-acme-1234");
        EXPECT_EQ(parsed["model"]["beta"]["base_url"].value_or(std::string()), "https://b.test/v1");
        EXPECT_EQ(parsed["models"]["default"].value_or(std::string()), "beta");
        struct stat info {};
        // Has to succeed before the mode is read, since info holds only zeros until then and the
        // next check would pass on them.
        ASSERT_EQ(stat(agent_home_config_path().c_str(), &info), 0);
        // The mask 077 covers the group and other permission bits, so zero means that nobody but
        // the owner has access to the stored keys.
        EXPECT_EQ(info.st_mode & 077, 0u);
        EXPECT_EQ(test::read_file(db()), before);
        EXPECT_EQ((*result)["providers"].dump().find("sk-acme-1234"), std::string::npos);

        // A second scan sees them as present.
        auto scan = scan_cc_switch(commands::cc_switch_provider_store().existing_ids());
        EXPECT_EQ(scan["items"][0]["status"], "exists");
    }

} // namespace
} // namespace pelmor::cc_switch
