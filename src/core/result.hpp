#pragma once

#include <expected>
#include <string>
#include <utility>

namespace pelmor {

// Broad kinds of failure, for callers that branch on what went wrong. The text in
// `Error::message` is what users and the front end see, so it is kept exact.
enum class Errc {
    failed = 1,
    invalid_argument,
    not_found,
    io,
    timeout,
    busy,
    unsupported,
};

struct Error {
    Errc code { Errc::failed };
    std::string message;
};

template<typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string message)
{
    return std::unexpected(Error { code, std::move(message) });
}

inline std::unexpected<Error> fail(std::string message)
{
    return fail(Errc::failed, std::move(message));
}

} // namespace pelmor

// Returns the error early; otherwise yields the value. Not for coroutines: write the
// co_return out there.
#define PELMOR_TRY(expression)                                             \
    ({                                                                     \
        auto&& pelmor_try_result_ = (expression);                          \
        if (!pelmor_try_result_) [[unlikely]]                              \
            return std::unexpected(std::move(pelmor_try_result_).error()); \
        std::move(pelmor_try_result_).value();                             \
    })
