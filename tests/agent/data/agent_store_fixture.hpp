#pragma once

#include "store/store_test_home.hpp"
#include "support/test_support.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace pelmor::test {

// An app home whose independent agent home holds an agent-tool session store.
struct AgentStore {
    StoreHome home;

    std::filesystem::path store() const { return home.dir.path() / "agent-home" / "sessions"; }

    // sessions/<cwd folder name>/<id>/ with the given summary (none when empty) and history lines.
    std::filesystem::path add_session(std::string const& cwd_folder, std::string const& id,
        nlohmann::json const& summary, std::vector<nlohmann::json> const& history = {}) const
    {
        auto dir = store() / cwd_folder / id;
        std::filesystem::create_directories(dir);
        if (!summary.is_null())
            write_file(dir / "summary.json", summary.dump());
        if (!history.empty()) {
            std::string text;
            for (auto const& line : history)
                text += line.dump() + "\n";
            write_file(dir / "chat_history.jsonl", text);
        }
        return dir;
    }
};

inline nlohmann::json turn(std::string const& role, nlohmann::json content)
{
    return { { "type", role }, { "content", std::move(content) } };
}

} // namespace pelmor::test
