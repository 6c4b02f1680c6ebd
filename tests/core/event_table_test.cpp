/*
 * Holds the event table against what surrounds it: the generated front-end types, the names
 * written in the sources, the constants and the payloads built by shared code. Two of the tests
 * work on the source tree at run time, through the path in PELMOR_SOURCE_DIR, and the first also
 * runs a node script. Payload tests go through check_event_payload, whose result is empty when the
 * payload fits and holds a complaint otherwise.
 */
#include "core/event_table.hpp"

#include "event_table_data.hpp"
#include "session_manager/chunk_coalescer.hpp"
#include "session_manager/request_records.hpp"
#include "session_manager/types.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace pelmor {
namespace {

    namespace fs = std::filesystem;

    // Reads in binary mode, so line endings arrive unchanged. A file that cannot be opened gives
    // an empty string.
    std::string slurp(fs::path const& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TEST(EventTable, FrontEndTypesAreCurrent)
    {
        // The pieces are joined as adjacent literals at compile time, so PELMOR_SOURCE_DIR has to
        // be a string literal.
        auto const command = std::string("node " PELMOR_SOURCE_DIR "/tools/gen_events.mjs --check " PELMOR_SOURCE_DIR
                                         "/src/core/events.manifest " PELMOR_SOURCE_DIR "/frontend/src/generated/events.ts");
        EXPECT_EQ(std::system(command.c_str()), 0) << "run tools/gen_events.mjs to refresh the front end's types";
    }

    // Every event name written in the sources, whether handed to emit() directly or kept in a
    // table first (the tray's actions), must be listed, or the front end has no type for it.
    TEST(EventTable, EveryEventNameInTheSourcesIsListed)
    {
        std::set<std::string> schemes;
        for (auto name : known_event_names())
            schemes.insert(std::string(name.substr(0, name.find("://"))));
        std::string alternatives;
        // The bar goes in before each scheme but the first, giving for example "session|tray". A
        // leading bar would add an empty alternative to the pattern.
        for (auto const& scheme : schemes)
            alternatives += (alternatives.empty() ? "" : "|") + scheme;
        // Matches a whole quoted literal with a listed scheme, wherever it stands in the code.
        // Group 1 is the name without its quotes.
        std::regex const named_event("\"((?:" + alternatives + ")://[a-z_/-]*)\"");
        // Matches a literal given first to emit or emit_state_view, whatever it contains. This
        // finds names whose scheme is not in the table, which the other pattern cannot see.
        std::regex const emitted(R"(\bemit(?:_state_view)?\(\s*\"([^\"]*)\")");

        std::set<std::string> unknown;
        std::size_t seen = 0;
        for (auto const& entry : fs::recursive_directory_iterator(PELMOR_SOURCE_DIR "/src")) {
            auto const extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp"))
                continue;
            // The text needs a variable of its own, because the regex iterators point into it for
            // the whole loop.
            auto const text = slurp(entry.path());
            for (auto const* pattern : { &named_event, &emitted })
                for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) {
                    auto const name = (*it)[1].str();
                    // "session://" alone is a prefix test, not an event.
                    if (name.ends_with("://"))
                        continue;
                    // Counts matches, not distinct names: a listed name passed straight to emit
                    // fits both patterns and counts twice.
                    ++seen;
                    if (!is_known_event(name))
                        unknown.insert(name + " in " + entry.path().filename().string());
                }
        }
        // Without a lower bound, a search that matched nothing would leave the unknown set empty
        // and pass.
        EXPECT_GT(seen, 10u);
        // The list is built only when the expectation fails, as the streamed message is not
        // evaluated otherwise.
        EXPECT_TRUE(unknown.empty()) << [&] {
            std::string list;
            for (auto const& name : unknown)
                list += name + "\n";
            return list;
        }();
    }

    TEST(EventTable, ConstantsNameTheListedEvents)
    {
        // Hyphens and underscores in an event name both become underscores in its constant, so the
        // name cannot be worked out from the identifier. These two lines cover one of each.
        EXPECT_EQ(event_names::session_background_permission, "session://background_permission");
        EXPECT_EQ(event_names::side_browser_page_load, "side-browser://page-load");
        EXPECT_TRUE(is_known_event(event_names::session_usage));
        EXPECT_FALSE(is_known_event("session://nothing"));
    }

    // One payload and the verdict expected for it. The complaint is a fragment that must occur in
    // the message, so the rest of the wording may change.
    struct PayloadCase {
        char const* label;
        std::string_view event;
        nlohmann::json payload;
        char const* complaint; // nullptr: the payload fits
    };

    // Builds a fitting record with the real serializer, so the rows below start from what the
    // program writes. Each call returns a new object, which lets a case change or erase one key
    // without touching the others.
    nlohmann::json runtime_view()
    {
        SessionStateView view;
        view.session_id = "s1";
        view.state = SessionState::streaming;
        view.backend = "mock_acp";
        view.title = "t";
        return nlohmann::json(session_state_to_json(view));
    }

    TEST(EventTable, ChecksPayloadsAgainstTheirRows)
    {
        auto failed_view = runtime_view();
        failed_view["lastError"] = { { "code", "AGENT_CRASHED" }, { "message", "gone" } };
        auto bad_code = runtime_view();
        bad_code["lastError"] = { { "code", "EXPLODED" }, { "message", "gone" } };
        auto missing_title = runtime_view();
        missing_title.erase("title");

        // A key that may be left out, such as kind, differs from one that is present with a null
        // value, such as planRpcId, and the rows cover both. In the JSON braces, a list made up of
        // pairs that start with a string becomes an object and other lists become arrays; the
        // extra pair of braces after "sessions" therefore makes an array of one record.
        PayloadCase const cases[] = {
            { "whole record", "session://runtime", runtime_view(), nullptr },
            { "nested record", "session://state", failed_view, nullptr },
            { "literal outside its set", "session://state", bad_code, "EXPLODED" },
            { "missing key", "session://runtime", missing_title, "title is missing" },
            { "unknown event", "session://nothing", nlohmann::json::object(), "not in the event table" },
            { "optional key left out", "session://background_permission", { { "sessionId", "s" } }, nullptr },
            { "optional literal", "session://background_permission", { { "sessionId", "s" }, { "kind", "ask_user" } },
                nullptr },
            { "wrong optional literal", "session://background_permission",
                { { "sessionId", "s" }, { "kind", "permission" } }, "kind" },
            { "extra key", "session://stderr", { { "line", "x" }, { "sessionId", "s" } }, "sessionId is not listed" },
            { "null payload", "tray://new-chat", nullptr, nullptr },
            { "number where text", "session://stderr", { { "line", 3 } }, "line" },
            { "nullable number", "session://retry",
                { { "attempt", 1 }, { "maxRetries", 5 }, { "reason", "" }, { "status", "retrying" },
                    { "aborting", false } },
                nullptr },
            { "list of records", "session://permissions_invalidated",
                { { "reason", "agent_exit" },
                    { "sessions",
                        { { { "sessionId", "s" }, { "permissionRpcId", 4 }, { "planRpcId", nullptr },
                            { "askUserRpcId", nullptr } } } } },
                nullptr },
        };
        for (auto const& c : cases) {
            auto const complaint = check_event_payload(c.event, c.payload);
            if (!c.complaint)
                EXPECT_FALSE(complaint) << c.label << ": " << complaint.value_or("");
            else {
                // Has to stop the test here, since the next line dereferences the complaint.
                ASSERT_TRUE(complaint) << c.label;
                EXPECT_NE(complaint->find(c.complaint), std::string::npos) << c.label << ": " << *complaint;
            }
        }
    }

    // The payload builders that other modules share must write what the table lists.
    TEST(EventTable, SharedPayloadBuildersFitTheTable)
    {
        EXPECT_FALSE(check_event_payload(
            "session://stream", nlohmann::json(stream_event_payload("s", "m", "hi", false, true, "reasoning"))));
        PermissionRequestEvent permission;
        permission.rpc_id = 7;
        permission.session_id = "s";
        permission.tool_name = "bash";
        // Set to an empty array explicitly, because a default-constructed JSON value is null and
        // not a list.
        permission.options = nlohmann::json::array();
        EXPECT_FALSE(
            check_event_payload("session://permission", nlohmann::json(permission_request_payload(permission))));
        // Types local to a test can reach ask_user_questions_json only as template arguments, so
        // it is the member names that matter here and they must stay as that function reads them.
        struct Option {
            std::string id, label;
            std::optional<std::string> description;
        };
        struct Question {
            std::string id, question;
            std::vector<Option> options;
            bool multi_select = false;
        };
        // One option has no description and the other has one, so both forms go through the
        // builder and the check.
        std::vector<Question> const questions { { "q", "Which?",
            { { "a", "A", std::nullopt }, { "b", "B", "bee" } } } };
        EXPECT_FALSE(check_event_payload("session://ask_user",
            nlohmann::json(ask_user_payload(3, "s", std::nullopt, ask_user_questions_json(questions)))));
        EXPECT_FALSE(check_event_payload("session://state", nlohmann::json(session_state_to_json(idle_view()))));
    }

} // namespace
} // namespace pelmor
