/*
 * Serializes progress to ordered JSON, leaving out done and total while they are zero.
 */
#include "companion/progress.h"

namespace morrow::companion {

core::OrderedJson Progress::toJson() const {
  core::OrderedJson j;
  j["state"] = State;
  j["message"] = Message;
  if (Done != 0) j["done"] = Done;
  if (Total != 0) j["total"] = Total;
  return j;
}

}  // namespace morrow::companion
