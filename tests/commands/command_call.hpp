#pragma once

#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace pelmor::test {

// Calls a command through the dispatcher, as the page does, and waits for its one answer.
inline CommandAnswer call_command(AppHandle& app, std::string name, Payload payload)
{
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answered = promise->get_future();
    dispatch_command(app, Invocation { std::move(name), std::move(payload), [promise](CommandAnswer answer) {
                                          promise->set_value(std::move(answer));
                                      } });
    if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return CommandAnswer { false, "\"no answer\"" };
    }
    return answered.get();
}

// The result of a call that must succeed, parsed; null (with a test failure) otherwise.
inline nlohmann::json call_ok(AppHandle& app, std::string name, Payload payload)
{
    auto answer = call_command(app, name, std::move(payload));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.json_text;
    return answer.ok ? nlohmann::json::parse(answer.json_text) : nlohmann::json();
}

// The error text of a call that must fail.
inline std::string call_error(AppHandle& app, std::string name, Payload payload)
{
    auto answer = call_command(app, name, std::move(payload));
    EXPECT_FALSE(answer.ok) << name << ": " << answer.json_text;
    auto parsed = nlohmann::json::parse(answer.json_text);
    return parsed.is_string() ? parsed.get<std::string>() : answer.json_text;
}

} // namespace pelmor::test
