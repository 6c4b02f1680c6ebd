#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pelmor {

// The stack reserved for every thread the application starts without a size of its own:
// RUST_MIN_STACK when it holds an unsigned decimal number (an optional "+", then digits, no
// overflow), else 2 MiB. Read once; later changes of the variable have no effect. A value of
// 0 keeps the platform's default; a value below the platform's minimum is raised to it when
// the thread is created.
[[nodiscard]] std::size_t min_thread_stack_size();

// The parsing rule of min_thread_stack_size, for a given value of RUST_MIN_STACK.
[[nodiscard]] std::size_t parse_min_stack_size(std::optional<std::string_view> value);

inline constexpr std::size_t default_thread_stack_size = 2 * 1024 * 1024;

} // namespace pelmor
