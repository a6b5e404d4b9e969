#pragma once

#include <utility>

namespace vorta {

/// Runs a function when the scope ends, unless dismissed: the clean-up of an early return.
///   auto closeFile = ScopeExit([&] { std::fclose(file); });
template <typename Fn>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  /// Keeps what the guard would have undone (the success path of a set-up).
  void dismiss() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace vorta
