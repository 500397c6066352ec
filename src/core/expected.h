// std::expected, or a small stand-in where the standard library lacks it.
//
// libstdc++ 12 hides <expected> from clang (whose concepts support it does
// not trust), and the fuzz targets are built with clang. The stand-in covers
// what this code base uses: construction from a value or an unexpected
// error, has_value / operator bool, *, ->, value(), error() and value_or.
#pragma once

#include <utility>
#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)
namespace morrow::core {
using std::expected;
using std::unexpected;
}  // namespace morrow::core
#else
#include <cstdlib>
#include <type_traits>
#include <variant>

namespace morrow::core {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U&&> &&
             !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }
  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(d)); }

 private:
  void check() const { if (!has_value()) std::abort(); }
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() = default;
  template <class G>
  expected(unexpected<G> u) : e_(std::move(u).error()), has_(false) {}
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void operator*() const {}
  void value() const { if (!has_) std::abort(); }
  const E& error() const { return e_; }

 private:
  E e_{};
  bool has_ = true;
};

}  // namespace morrow::core
#endif
