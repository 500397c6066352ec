// Where the updater's work stands, as the page shows it: one record for the
// content installation and one for the companion release check.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_record.h"

namespace morrow::companion {

// The zero value means nothing has been reported yet.
//
// Content states: "checking", "verifying", "downloading", "applying",
// "ready", "error", "removed". Companion states: "available", "current".
struct Progress {
  std::string State;    // "state"
  std::string Message;  // "message": text for the player
  int64_t Done = 0;     // "done": bytes processed so far, left out when 0
  int64_t Total = 0;    // "total": bytes expected, left out when 0

  core::OrderedJson toJson() const;
  bool operator==(const Progress&) const = default;
};

}  // namespace morrow::companion
