// Running clean-up when a scope ends, however it ends.
//
//   auto [ctx, cancel] = parent.WithTimeout(limit).WithCancel();
//   util::scope::Exit on_exit(cancel);   // the context is cancelled on return
#pragma once

#include <type_traits>
#include <utility>

namespace service::util::scope {

// Calls `fn` once when it goes out of scope, unless Release() was called.
// Neither copied nor moved: the one call happens where it was made.
template <class F>
class [[nodiscard]] Exit {
 public:
  explicit Exit(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  Exit(const Exit&) = delete;
  Exit& operator=(const Exit&) = delete;
  ~Exit() {
    if (armed_) fn_();
  }

  // The clean-up will not run.
  void Release() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
Exit(F) -> Exit<F>;

}  // namespace service::util::scope
