#include "mirror/frames.hpp"

namespace pelmor {

Result<std::optional<MirrorRequestFrame>> read_mirror_frame(std::string const& text)
{
    auto frame = nlohmann::json::parse(text, nullptr, false);
    if (frame.is_discarded()) {
        // Parsed a second time only for the reason, which the quiet parse does not keep.
        std::string reason = "not one JSON value";
        try {
            [[maybe_unused]] auto const reparsed = nlohmann::json::parse(text);
        } catch (nlohmann::json::exception const& e) {
            reason = e.what();
        }
        return fail(Errc::invalid_argument, std::move(reason));
    }
    if (!frame.is_object())
        return std::nullopt;
    auto type = frame.find("type");
    if (type == frame.end() || !type->is_string() || type->get_ref<std::string const&>() != "req")
        return std::nullopt;
    MirrorRequestFrame request;
    if (auto id = frame.find("id"); id != frame.end())
        request.id = std::move(*id);
    if (auto method = frame.find("method"); method != frame.end() && method->is_string())
        request.method = std::move(method->get_ref<std::string&>());
    if (auto params = frame.find("params"); params != frame.end())
        request.params = std::move(*params);
    else
        request.params = nlohmann::json::object();
    return request;
}

std::string mirror_event_frame(std::string_view name, nlohmann::json const& payload)
{
    nlohmann::json frame { { "name", name }, { "payload", payload }, { "type", "event" } };
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace pelmor
