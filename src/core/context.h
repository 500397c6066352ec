// Cancellation and deadlines.
//
// A Context ends when it is cancelled, when its deadline passes or when its
// parent ends, whichever comes first; a child never outlives its parent.
// Every wait on the network, a lock or a process takes one. Context is a
// cheap, copyable handle; copies share one state.
//
//   auto ctx = Context::WithTimeout(parent, 15s);
//   while (busy()) if (!ctx.WaitFor(250ms)) return ctx.Err();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace morrow::core {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded =
    Error::Sentinel("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  // A child that also ends when Cancel() is called on it.
  static Context WithCancel(const Context& parent);
  // A child that also ends at now + d (with ErrDeadlineExceeded).
  static Context WithTimeout(const Context& parent, Clock::duration d);
  static Context WithDeadline(const Context& parent, Clock::time_point t);

  // Default-constructed: the same as Background().
  Context();

  // Ends this context (and its children) with ErrCanceled. Idempotent.
  void Cancel() const;
  // True once the context has ended.
  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // The deadline, if this context or an ancestor has one.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d. Returns true when the whole time passed, false when the
  // context ended first (at once if it already had).
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends (never returns for Background()).
  void Wait() const;

  // Calls fn once when the context ends, on the thread that ends it (at once,
  // on this thread, if it has already ended). Returns a registration id for
  // RemoveOnDone. Callbacks must be quick and must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  // Forgets a callback that has not run yet. After it returns, the callback
  // is not running and will not run.
  void RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Registers fn with ctx.OnDone for the lifetime of this object.
class ScopedOnDone {
 public:
  ScopedOnDone(const Context& ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~ScopedOnDone() { ctx_.RemoveOnDone(id_); }
  ScopedOnDone(const ScopedOnDone&) = delete;
  ScopedOnDone& operator=(const ScopedOnDone&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

// A derived context that is cancelled when the scope ends, so that its
// parent forgets it and its deadline timer stops (Go's `defer cancel()`):
//
//   ScopedContext lockCtx(Context::WithTimeout(ctx, 5s));
//   auto lock = lockFile(lockCtx, path, nullptr);
class ScopedContext {
 public:
  explicit ScopedContext(Context ctx) : ctx_(std::move(ctx)) {}
  ~ScopedContext() { ctx_.Cancel(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

  operator const Context&() const { return ctx_; }
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
};

}  // namespace morrow::core
