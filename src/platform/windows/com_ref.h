// An owned reference to a COM object: released once when its owner goes,
// moved but never copied.
#pragma once

#include <unknwn.h>

#include <utility>

namespace morrow::platform {

template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over a reference the caller already holds (no AddRef).
  explicit ComRef(T* p) : p_(p) {}
  ~ComRef() { reset(); }
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // For a call that hands back a new reference: releases the one held, and
  // gives the slot to fill.
  T** put() {
    reset();
    return &p_;
  }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

  // Asks the object for interface U; empty when it has none.
  template <class U>
  ComRef<U> query(const GUID& iid) const {
    ComRef<U> out;
    if (p_ && FAILED(p_->QueryInterface(iid, reinterpret_cast<void**>(out.put())))) out.reset();
    return out;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace morrow::platform
