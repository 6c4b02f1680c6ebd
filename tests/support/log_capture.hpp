#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::test {

// Collects every log event ("target: message") while it lives, with every target's filter
// opened to `level`. Lets a test wait for an event instead of sleeping.
class LogCapture {
public:
    explicit LogCapture(std::string_view level = "trace");
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const;
    // Lines that contain `needle`.
    [[nodiscard]] std::vector<std::string> matching(std::string_view needle) const;
    // Waits until a line contains `needle`; false after `timeout`.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Sink;

private:
    std::shared_ptr<Sink> m_sink;
};

} // namespace pelmor::test
