// An owned file descriptor: closed when its owner goes, moved but never
// copied, so every descriptor the Linux implementation opens has exactly one
// place that closes it.
#pragma once

#include <utility>

namespace morrow::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`. The result of the
  // close is lost; Close reports it.
  void Reset(int fd = -1);
  // Closes the descriptor and returns close's errno (0 on success, also when
  // none was held). Never retried: Linux releases the descriptor even when
  // close fails, so a second try could close one opened meanwhile elsewhere.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace morrow::platform
