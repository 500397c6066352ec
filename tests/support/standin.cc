#include "support/standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_config.h"

extern char** environ;

namespace morrow::testsupport {

namespace {
constexpr const char* kClientRel = "Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe";
}

std::string standinClientPath() {
  return std::string(MORROW_BINARY_DIR) + "/tools/standin-client/standin-client";
}
std::string standinLoginPath() {
  return std::string(MORROW_BINARY_DIR) + "/tools/standin-client/standin-login";
}

std::string installStandinClient(const TempDir& game,
                                 const std::map<std::string, std::string>& settings) {
  std::filesystem::path exe = game / kClientRel;
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(standinClientPath(), exe,
                             std::filesystem::copy_options::overwrite_existing);
  // One key=value per line, in the map's sorted order, next to the executable; trunc drops earlier
  // settings.
  std::ofstream conf(exe.parent_path() / "standin-client.conf", std::ios::trunc);
  for (const auto& [k, v] : settings) conf << k << "=" << v << "\n";
  return exe.string();
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             bool pipes, const std::string& dir) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Matches by the name before '=', so env {"HOME=/t"} drops the inherited HOME; the given
    // entries are appended at the end.
    for (const auto& add : env) replaced |= add.substr(0, add.find('=')) == name;
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (pipes) {
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 onto 0 and 1 gives the
    // child copies without that flag.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  }
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends, so the child's exit gives EOF to ReadLine, and CloseInput
  // gives the child EOF on stdin.
  if (pipes) {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
  }
  // posix_spawn returns an error number rather than setting errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + strerror(rc));
}

Child::~Child() {
  // A child never reaped is killed, then waited for for up to 10 s.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Complete lines already buffered are returned first, without their '\n'.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // out_ is -1 when the child was spawned without pipes.
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // EOF or an error ends reading; a trailing fragment without '\n' stays in buffered_ and is not
    // returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds wait) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int st = 0;
    // Non-blocking, retried every 10 ms until the deadline. The cached value is the raw wait
    // status, to be decoded with WIFEXITED and WEXITSTATUS.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  // Setting -1 makes a second call and the destructor do nothing.
  in_ = -1;
}

StandinLogin::StandinLogin(std::string ticket)
    : child_(
          [&] {
            // dir_ is used in child_'s initializer, so dir_ must be declared before child_ to be
            // constructed first.
            std::vector<std::string> argv = {standinLoginPath(), "--magic-key=x-ics-magic",
                                             "--magic-val=" + std::string(build::metadataWord),
                                             "--record=" + (dir_ / "calls"), "--stdin-exit"};
            if (!ticket.empty()) argv.push_back("--ticket=" + ticket);
            return argv;
          }(),
          {}, true) {
  auto line = child_.ReadLine(std::chrono::seconds(30));
  const std::string prefix = "listening ";
  // rfind(prefix, 0) == 0 tests whether the line starts with the prefix.
  if (!line || line->rfind(prefix, 0) != 0) {
    throw std::runtime_error("the test login service did not start");
  }
  address_ = line->substr(prefix.size());
}

std::vector<std::string> StandinLogin::Calls() const {
  std::vector<std::string> out;
  // Read anew on each call, one recorded call per line.
  std::stringstream in(dir_.Read("calls"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace morrow::testsupport
