// The built companion run as a player's system runs it: its own per-user
// folders in a temporary home, no display (so no dialog opens), a stand-in
// xdg-open that records the links it is asked to open, and its output in
// files of that home. Several runs may share one home, as launches of one
// player do.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "companion/http.h"
#include "core/context.h"
#include "support/temp_dir.h"

extern char** environ;

namespace morrow::testsupport {

using namespace std::chrono_literals;

// The configuration folder under a home, relative to it.
inline constexpr std::string_view kConfigDir = "config/MorrowCompanion";

inline std::string configFile(std::string_view name) {
  return std::string(kConfigDir) + "/" + std::string(name);
}

// An answer of the page's API.
struct ApiReply {
  int status = 0;  // 0: no answer at all
  nlohmann::json body;
};

class Companion {
 public:
  // `name` tells this run's output files apart from other runs in the home.
  explicit Companion(const TempDir& home, std::string name = "companion")
      : home_(home), name_(std::move(name)) {
    home_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + (home_ / "opened") + "\"\n");
    ::chmod((home_ / "bin/xdg-open").c_str(), 0755);
  }
  ~Companion() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Standard error from now on: this descriptor (a pipe's end), not a file.
  void SetStderr(int fd) { stderrFd_ = fd; }

  // withStderr false: started as from the desktop, with no standard error.
  void Start(const std::vector<std::string>& args, bool withStderr = true) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* drop : {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "all_proxy",
                             "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      env.erase(drop);
    }
    env["HOME"] = home_ / "home";
    env["XDG_CONFIG_HOME"] = home_ / "config";
    env["XDG_DATA_HOME"] = home_ / "data";
    env["XDG_RUNTIME_DIR"] = home_.path();
    env["PATH"] = (home_ / "bin") + ":" + env["PATH"];
    std::vector<std::string> envText, argv = {COMPANION_EXE};
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : envText) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (home_ / ("stdout-" + name_)).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (withStderr && stderrFd_ >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stderrFd_, 2);
    } else if (withStderr) {
      posix_spawn_file_actions_addopen(&fa, 2, (home_ / ("stderr-" + name_)).c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      posix_spawn_file_actions_addclose(&fa, 2);
    }
    exited_ = false;
    startsBefore_ = startRecords(ReadLog()).size();
    ASSERT_EQ(posix_spawn(&pid_, COMPANION_EXE, &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // The exit code, or -1 when it did not end within the time (it is killed).
  int Wait(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Run(const std::vector<std::string>& args) {
    Start(args);
    return Wait();
  }

  // Waits for companion.log to match `re`.
  std::optional<std::smatch> WaitForLog(const std::regex& re, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      log_ = home_.Read(configFile("companion.log"));
      std::smatch m;
      if (std::regex_search(log_, m, re)) return m;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // Waits for this run's start record and takes its page address from it;
  // "" when it did not come.
  std::string WaitForPage(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      log_ = home_.Read(configFile("companion.log"));
      auto all = startRecords(log_);
      if (all.size() > startsBefore_) {
        page_ = all[startsBefore_].page;
        host_ = all[startsBefore_].host;
        key_ = all[startsBefore_].key;
        return page_;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return {};
  }

  // The page's API, with the key and Host the page itself sends.
  ApiReply Api(const std::string& method, const std::string& path, const std::string& body = {}) const {
    companion::HttpRequest req;
    req.method = method;
    req.url = "http://" + host_ + path;
    req.headers.Add("X-Companion-Key", key_);
    if (method == "POST") req.headers.Add("Content-Type", "application/json");
    req.body = body;
    return Fetch(req);
  }

  // Any GET, as a browser would make it (no redirect followed).
  static ApiReply Fetch(const companion::HttpRequest& req, std::string* location = nullptr) {
    companion::HttpClient::Options o;
    o.direct = true;
    o.maxRedirects = 0;
    o.timeout = 30s;
    auto reply = companion::HttpClient(o).Do(core::Context::Background(), req);
    if (!reply) return {};
    if (location) *location = std::string(reply->headers.Get("Location"));
    ApiReply out{reply->status, nlohmann::json::parse(reply->body, nullptr, false)};
    if (out.body.is_discarded()) out.body = reply->body;
    return out;
  }

  // Polls the state report until `cond` holds for it; the last report.
  template <class F>
  nlohmann::json WaitForState(F cond, std::chrono::milliseconds limit = 30s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    nlohmann::json state;
    do {
      ApiReply r = Api("GET", "/api/state");
      state = r.body;
      if (r.status == 200 && cond(state)) return state;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return state;
  }

  void Signal(int sig) { kill(pid_, sig); }
  std::string Stderr() const { return home_.Read("stderr-" + name_); }
  std::string Stdout() const { return home_.Read("stdout-" + name_); }
  // The log as the last wait read it.
  const std::string& Log() const { return log_; }
  // The log as it is now.
  std::string ReadLog() const { return home_.Read(configFile("companion.log")); }
  // The links handed to xdg-open by every run in this home, one a line.
  std::string Opened() const { return home_.Read("opened"); }
  const std::string& page() const { return page_; }
  const std::string& key() const { return key_; }

 private:
  const TempDir& home_;
  const std::string name_;
  pid_t pid_ = -1;
  int stderrFd_ = -1;  // set: standard error goes there
  bool exited_ = true;
  std::string log_;
  std::string page_, host_, key_;
  size_t startsBefore_ = 0;  // start records in the log when this run began

  struct StartRecord {
    std::string page, host, key;
  };
  static std::vector<StartRecord> startRecords(const std::string& log) {
    static const std::regex started(
        R"re(msg="Morrow Companion" [^\n]*page="(http://(127\.0\.0\.1:\d+)/\?k=([0-9a-f]{48}))")re");
    std::vector<StartRecord> out;
    for (std::sregex_iterator it(log.begin(), log.end(), started), last; it != last; ++it) {
      out.push_back({(*it)[1], (*it)[2], (*it)[3]});
    }
    return out;
  }
};

}  // namespace morrow::testsupport
