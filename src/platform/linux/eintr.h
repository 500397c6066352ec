// System calls that a signal may interrupt before they did anything.
#pragma once

#include <errno.h>

namespace morrow::platform {

// Calls `call` until it returns something other than a failure (< 0) with
// EINTR, and returns that result (errno is left as the last call set it).
template <class Call>
auto retryOnEintr(Call call) {
  decltype(call()) rc;
  do rc = call();
  while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace morrow::platform
