// The single-instance guard: one companion per log-on session.
//
// The first companion holds a session-wide named mutex and records its page
// address in "instance.url" in the configuration folder. A later launch
// finds the mutex taken, reads the address, checks that the page really
// answers as a companion, and hands over to it (start-up then shows that
// companion and ends).
//
//   auto claim = claimInstance(kInstanceName, dir + "/instance.url", 10s, pageAnswers);
//   if (!claim.running.empty()) ... show claim.running and end ...
//   if (claim.err) ... run unguarded ...
//   claim.guard->Publish(page);     // once the page listens
//   ...
//   claim.guard->Release();         // at the end: the file goes, the mutex too
//
// Only the holder of the mutex writes the address file, and a reader trusts
// it only when it names a page of ours on 127.0.0.1 with a key; the probe
// then asks that page itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/platform.h"

namespace morrow::companion {

// The mutex every companion of a log-on session claims.
inline constexpr std::string_view kInstanceName = "Local\\MorrowCompanion";

inline const core::Error errInstanceSilent = core::Error::Sentinel(
    "another companion holds the single-instance mutex but its page does not answer");

// The page probe: true when the address answers as a companion's page.
using PageProbe = std::function<bool(const std::string& address)>;

struct InstanceClaim;
InstanceClaim claimInstance(std::string_view name, std::string urlFile,
                            std::chrono::milliseconds wait, const PageProbe& answers);

// The guard. Made only by claimInstance; shared by the start-up task and
// whoever it hands the guard to. Every call is safe from any thread.
class Instance {
 public:
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // True while this process holds the mutex.
  bool Guarded() const;

  // Remembers `page` as this process's address and, while the mutex is
  // held, writes it and a line feed to the address file atomically
  // (owner-only), making the file's folder first. Returns that write's
  // error; a guard that holds nothing only remembers the address.
  core::Error Publish(std::string_view page);

  // Gives the mutex up, first deleting the address file when it still names
  // the published address (a newer companion's file is left alone). Does
  // nothing when the mutex is not held; later calls do nothing.
  void Release();

 private:
  friend InstanceClaim claimInstance(std::string_view, std::string, std::chrono::milliseconds,
                                     const PageProbe&);
  Instance(std::string name, std::string urlFile);

  const std::string name;
  const std::string urlFile;
  mutable std::mutex mu;          // guards handle and url
  platform::InstanceMutex handle;  // holds the mutex, or nothing
  std::string url;                 // the published address
};

// What claimInstance found: exactly one of
//   - guard holding the mutex, running empty, err empty (the first companion);
//   - guard null, running = the running companion's address, err empty;
//   - guard holding nothing, running empty, err set (run unguarded).
struct InstanceClaim {
  std::unique_ptr<Instance> guard;
  std::string running;
  core::Error err;
};

// The time between two tries while another companion holds the mutex.
inline constexpr std::chrono::milliseconds kInstancePoll{200};

// Claims the mutex `name`, the address file being `urlFile`. While another
// process holds the mutex, reads the file and asks `answers` about the
// address it names, trying the mutex again every kInstancePoll: the mutex
// first on every pass (a companion that ends meanwhile leaves it to this
// one), then the file and the probe, and only then the deadline (now +
// `wait`), so at least one probe is made. Errors: "the single-instance
// mutex: <system error>", or errInstanceSilent after the deadline.
InstanceClaim claimInstance(std::string_view name, std::string urlFile,
                            std::chrono::milliseconds wait, const PageProbe& answers);

// The address an address file names, or empty text: its content trimmed of
// white space must be an "http" URL whose host begins with "127.0.0.1:"
// and whose query's first "k" is not empty. A missing, unreadable or
// oversized file (more than kInstanceFileLimit bytes) names nothing.
std::string readInstanceURL(const std::string& urlFile);

inline constexpr size_t kInstanceFileLimit = 4096;

// The whole exchange of one probe.
inline constexpr std::chrono::milliseconds kPageProbeLimit{2000};
// The most of a probe's answer that is read; a longer one does not count.
inline constexpr int64_t kPageProbeBodyLimit = 64 * 1024;

// True when the page at `address` (an address readInstanceURL accepts; any
// other is refused without a request) answers as a companion: a GET of
// "/api/state" on its host, direct (never through a proxy, no redirect
// followed), with the key in "X-Companion-Key", answered 200 within
// kPageProbeLimit with a JSON object whose "version" is non-empty text.
bool pageAnswers(const std::string& address);

}  // namespace morrow::companion
