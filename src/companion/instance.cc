#include "companion/instance.h"

#include <span>
#include <thread>

#include "companion/http.h"
#include "companion/page_router.h"
#include "core/context.h"
#include "core/json_record.h"
#include "core/path.h"
#include "core/text.h"
#include "platform/file.h"
#include "updates/url.h"

namespace morrow::companion {
namespace {

using Clock = std::chrono::steady_clock;

// Where an accepted address leads: "127.0.0.1:<port>", and its page key.
struct PageLocation {
  std::string host;
  std::string key;
};

// The acceptance rule of the address file, shared by the probe so that it
// never asks anything but a page on 127.0.0.1.
std::optional<PageLocation> locatePage(std::string_view address) {
  auto u = updates::parseUrlRef(address);
  if (!u || u->scheme != "http" || !u->authority) return std::nullopt;
  std::string_view host = *u->authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.starts_with("127.0.0.1:")) return std::nullopt;
  std::string key = u->query ? queryValue(*u->query, "k") : std::string();
  if (key.empty()) return std::nullopt;
  return PageLocation{std::string(host), std::move(key)};
}

// The file's bytes when it holds at most `limit` of them.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  auto f = platform::File::Open(path);
  if (!f) return std::nullopt;
  std::string text(limit + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = f->Read(std::span<char>(text.data() + got, text.size() - got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

}  // namespace

Instance::Instance(std::string name, std::string urlFile)
    : name(std::move(name)), urlFile(std::move(urlFile)) {}

bool Instance::Guarded() const {
  std::lock_guard lock(mu);
  return handle.Held();
}

core::Error Instance::Publish(std::string_view page) {
  std::lock_guard lock(mu);
  url = page;
  if (!handle.Held()) return {};
  if (auto err = platform::makeDirs(core::dirName(urlFile), 0700)) return err;
  return platform::writeFileAtomic(urlFile, url + "\n");
}

void Instance::Release() {
  std::lock_guard lock(mu);
  if (!handle.Held()) return;
  // Only our own address goes: a companion started after this one may have
  // taken the mutex over in a gap and written its own.
  if (readInstanceURL(urlFile) == url) (void)platform::remove(urlFile);
  handle.Close();
}

InstanceClaim claimInstance(std::string_view name, std::string urlFile,
                            std::chrono::milliseconds wait, const PageProbe& answers) {
  // The lock file's home when the session has no runtime folder.
  const std::string fallbackDir = core::dirName(urlFile);
  std::unique_ptr<Instance> guard(new Instance(std::string(name), std::move(urlFile)));
  const Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    auto m = platform::createInstanceMutex(name, fallbackDir);
    if (!m) return {std::move(guard), {}, core::Errorf("the single-instance mutex: {}", m.error())};
    if (m->Held()) {
      guard->handle = std::move(*m);
      return {std::move(guard), {}, {}};
    }
    if (std::string running = readInstanceURL(guard->urlFile); !running.empty() && answers(running)) {
      return {nullptr, std::move(running), {}};
    }
    if (Clock::now() > deadline) return {std::move(guard), {}, errInstanceSilent};
    std::this_thread::sleep_for(kInstancePoll);
  }
}

std::string readInstanceURL(const std::string& urlFile) {
  auto text = readSmallFile(urlFile, kInstanceFileLimit);
  if (!text) return {};
  std::string_view address = core::TrimSpace(*text);
  return locatePage(address) ? std::string(address) : std::string();
}

bool pageAnswers(const std::string& address) {
  auto page = locatePage(address);
  if (!page) return false;
  // A page of ours never redirects its state; following one could lead
  // the probe off this machine.
  const HttpClient client({.timeout = kPageProbeLimit, .direct = true, .maxRedirects = 0});
  HttpRequest req;
  req.url = "http://" + page->host + "/api/state";
  req.headers.Add("X-Companion-Key", page->key);
  req.bodyLimit = kPageProbeBodyLimit;
  core::ScopedContext ctx(core::Context::WithTimeout(core::Context::Background(), kPageProbeLimit));
  auto reply = client.Do(ctx, req);
  if (!reply || reply->status != 200 || reply->truncated) return false;
  auto doc = core::ParseJson(reply->body);
  if (!doc || !doc->is_object()) return false;
  std::string version;
  if (core::JsonReader(*doc).Read("version", version)) return false;
  return !version.empty();
}

}  // namespace morrow::companion
