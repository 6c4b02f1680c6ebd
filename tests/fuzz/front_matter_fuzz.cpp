// Feeds arbitrary SKILL.md and agent files to the front-matter readers: the skill reader on
// the text itself and through a skills root on disk (the first 64 KiB of a file only), and
// the agent description reader (the first 4096 bytes only). Whatever the bytes, what comes
// out is valid UTF-8, a skill always has a name, and a description is one line.
#include "agent/config/custom_agents.hpp"
#include "agent/config/skill_files.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <string_view>

namespace {

using namespace pelmor;
using fuzz::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    auto front = parse_skill_front_matter(text);
    if (front.name) {
        check(is_valid_utf8(*front.name), "a skill name is valid UTF-8");
        check(!front.name->empty(), "a skill name from the front matter is never empty");
        check(front.name->find('\n') == std::string::npos, "a skill name is one line");
    }
    if (front.description)
        check(is_valid_utf8(*front.description), "a skill description is valid UTF-8");

    auto root = fuzz::scratch_dir() / "skills";
    fuzz::reset_dir(root);
    fuzz::write_file(root / "some-skill" / "SKILL.md", text);
    std::size_t budget = 500;
    auto found = read_skill_front_matter(root, "user", budget);
    check(found.size() == 1, "a skill folder with a SKILL.md is one skill");
    check(budget == 499, "each skill takes one from the budget");
    check(!found.front().name.empty(), "a listed skill always has a name");

    if (auto description = read_agent_description(text)) {
        check(is_valid_utf8(*description), "an agent description is valid UTF-8");
        check(!description->empty(), "an agent description is never empty");
        check(description->find('\n') == std::string::npos, "an agent description is one line");
        check(description->size() <= 4096 * 3, "an agent description comes from the first 4096 bytes");
    }
    return 0;
}
