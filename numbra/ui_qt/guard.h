#pragma once
// The exception barrier of every slot, event override and deferred call: an error inside a
// handler is logged with its stack, reported on the standard error stream, and the window
// keeps running.
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace numbra::ui_qt {

// Runs the body; an exception is logged and printed (with its stack) when a standard error
// stream exists, and swallowed. Returns whether the body finished.
bool barrier(const std::function<void()>& body) noexcept;

// The value the body returns, or the fallback when it throws.
template <class R, class F>
R barrier_or(R fallback, F&& body) noexcept {
  R result = fallback;
  barrier([&] { result = body(); });
  return result;
}

namespace detail {
template <class F, class C, class R, class... A>
auto guard_as(F f, R (C::*)(A...) const) {
  return [f = std::move(f)](A... args) { barrier([&] { f(std::forward<A>(args)...); }); };
}
template <class F, class C, class R, class... A>
auto guard_as(F f, R (C::*)(A...)) {
  return [f = std::move(f)](A... args) mutable { barrier([&] { f(std::forward<A>(args)...); }); };
}
}  // namespace detail

// A callable with the lambda's own parameters whose body runs behind the barrier; connect
// it to a signal or hand it to a timer.
template <class F>
auto guarded(F f) {
  return detail::guard_as(std::move(f), &F::operator());
}

}  // namespace numbra::ui_qt
