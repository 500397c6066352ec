/*
 * A token bucket: Refill earns perSecond_ tokens per elapsed second up to burst_, Take spends one
 * per record, and refusals are counted until collected.
 */
#include "tether/log_budget.h"

#include <algorithm>
#include <utility>

namespace morrow::tether {

void LogBudget::Refill(Clock::time_point now) {
  // The first call only sets the starting time and earns nothing.
  if (!std::exchange(started_, true)) {
    last_ = now;
    return;
  }
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  left_ = std::min(burst_, left_ + seconds * perSecond_);
  last_ = now;
}

bool LogBudget::Take() {
  if (left_ < 1) {
    ++refused_;
    return false;
  }
  left_ -= 1;
  return true;
}

uint64_t LogBudget::TakeRefused() { return std::exchange(refused_, 0); }

}  // namespace morrow::tether
