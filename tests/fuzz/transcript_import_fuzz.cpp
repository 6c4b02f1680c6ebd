// Feeds arbitrary text to the transcript import, which reads whatever file the user picks: a
// JSON object holding a message list, a JSON array of messages, or Markdown-like text with role
// headings or prefixes. A transcript either fails or gives user and assistant messages with
// trimmed, non-empty content; imported as a chat, those messages are exactly what the chat's
// stored messages read back. (Only UTF-8 text reaches the import: the page sends nothing else,
// and a file that is not UTF-8 is refused, which is checked too.)
#include "core/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "fuzz_support.hpp"
#include "store/messages.hpp"
#include "store/transcript_import.hpp"

#include <string>
#include <string_view>

namespace {

using namespace pelmor;
using fuzz::check;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::use_scratch_homes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    auto parsed = parse_transcript(text);
    if (!parsed) {
        check(!parsed.error().message.empty(), "a refused transcript says why");
        return 0;
    }
    check(!parsed->empty(), "a transcript that reads holds a message");
    for (auto const& message : *parsed) {
        check(
            message.role == "user" || message.role == "assistant", "a transcript message is a user or assistant turn");
        check(!message.content.empty(), "a transcript message has content");
        check(trim_unicode_space(message.content) == message.content, "a transcript message's content is trimmed");
    }

    fuzz::reset_dir(app_home_dir());
    if (!is_valid_utf8(text)) {
        // Text from the page is always UTF-8; a file that is not is refused before it is read.
        auto file = fuzz::scratch_dir() / "transcript.md";
        fuzz::write_file(file, text);
        check(!import_transcript_file(file, std::nullopt, std::nullopt),
            "a transcript file that is not UTF-8 is refused");
        return 0;
    }
    auto imported = import_transcript_text(text, std::nullopt, std::nullopt);
    check(imported.has_value(), "a transcript that reads imports");
    check(!imported->title.empty(), "an imported chat has a title");
    auto stored = load_session_messages(imported->id);
    check(stored.size() == parsed->size(), "an imported chat holds every message of its transcript");
    for (std::size_t i = 0; i < stored.size(); ++i)
        check(stored[i].role == (*parsed)[i].role && stored[i].content == (*parsed)[i].content,
            "an imported chat's messages read back as the transcript's");
    return 0;
}
