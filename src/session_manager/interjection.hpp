#pragma once

// A message the user adds to a running turn: handed to the agent through the vendor's
// interject request and recorded in the chat as a user message marked "interjection".

#include "session_manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelmor {

// What an interjection needs of the runtime, copied under its slot's lock.
struct InterjectionContext {
    std::string backend;
    std::string session_id;
    std::string turn_id;
    std::optional<std::string> agent_session_id;
    AgentHandle client;
};

// Fails "interjection requires a streaming turn" unless a prompt is in flight or the chat
// streams, and "interjection requires an active turn" without a turn id.
[[nodiscard]] Result<InterjectionContext> interjection_context(SessionRuntime const& runtime);

// The vendor's interject method, "_<prefix>/interject".
[[nodiscard]] std::string interject_method();

struct Interjection {
    std::string text;
    std::optional<std::string> display_text;
    std::optional<std::vector<MessageAttachmentStored>> attachments;
    std::optional<std::string> session_id; // none: the live chat
};

// Answers an open question or plan approval as cancelled, sends the interjection to the agent
// (the mock agent takes it without a request), then records it in the turn, which keeps
// running. The live chat's view, which need not be the chat interjected into.
boost::asio::awaitable<Result<SessionStateView>> interject_turn(ManagerHandle manager, Interjection request);

inline constexpr unsigned interject_timeout_secs = 45;

} // namespace pelmor
