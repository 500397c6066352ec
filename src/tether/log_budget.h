// How many log records the tether may write: a burst, then a steady trickle.
//
// Every datagram may make a record or two, and any local program may send
// datagrams as fast as it likes; the budget keeps the log's growth to a
// rate whatever arrives. Time comes from the caller (the server's `now`),
// so a clock that steps back only earns nothing.
#pragma once

#include <chrono>
#include <cstdint>

namespace morrow::tether {

class LogBudget {
 public:
  using Clock = std::chrono::system_clock;

  // Starts full: `burst` records at once, then `perSecond` more for every
  // second that passes, never more than `burst` saved up.
  LogBudget(int burst, int perSecond) : burst_(burst), perSecond_(perSecond), left_(burst) {}

  // Adds what the time since the last call has earned.
  void Refill(Clock::time_point now);

  // Takes one record from the budget; false (and counted as refused) when
  // there is none left.
  bool Take();

  // The records refused since the last call.
  uint64_t TakeRefused();

 private:
  double burst_;
  double perSecond_;
  double left_;
  Clock::time_point last_{};
  bool started_ = false;
  uint64_t refused_ = 0;
};

}  // namespace morrow::tether
