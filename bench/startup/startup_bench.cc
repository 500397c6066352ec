// Start-up and idle cost of the built companion, by hand (bench/startup/run.sh):
//
//   start        from spawning the process to the first 200 on "/api/state"
//                (median of ROUNDS starts, each in the same warm home), and
//                the same spawn run to its exit for a program that does
//                nothing (/bin/true): the floor any start pays
//   idle         resident memory after 10 s without a request (and how much
//                of it is the process's own rather than shared library
//                pages), and the CPU time the process used in those 10 s
//   polls        resident memory before and after 1,000 state polls, and
//                after 1,000 more: what the page's polling costs over time
//
//   startup_bench COMPANION [ROUNDS]
//
// The companion runs with -no-browser in a temporary home, its account
// site an address on 127.0.0.1 where nothing listens.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& errFile) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) {
    perror("posix_spawn");
    exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A figure of /proc/PID/<file> in kibibytes ("VmRSS:", "RssAnon:", "Pss:").
long procKiB(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long residentKiB(pid_t pid) { return procKiB(pid, "status", "VmRSS:"); }

// User plus system CPU time, in seconds.
double cpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One keep-alive connection to the page's API.
class Api {
 public:
  Api(std::string host, std::string key) : host_(std::move(host)), key_(std::move(key)) {}

  // The status of one request; 0 when the page could not be reached.
  int Request(http::verb verb, const std::string& target) {
    try {
      if (!socket_.is_open()) {
        auto colon = host_.rfind(':');
        socket_.connect({asio::ip::make_address(host_.substr(0, colon)),
                         static_cast<unsigned short>(std::stoi(host_.substr(colon + 1)))});
      }
      http::request<http::string_body> req{verb, target, 11};
      req.set(http::field::host, host_);
      req.set("X-Companion-Key", key_);
      req.prepare_payload();
      http::write(socket_, req);
      boost::beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(socket_, buf, res);
      if (!res.keep_alive()) socket_.close();
      return res.result_int();
    } catch (const std::exception&) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      return 0;
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  std::string host_, key_;
};

struct Started {
  pid_t pid = -1;
  double toFirstState = 0;  // ms from spawn to the first 200 on /api/state
  std::string host, key;
};

Started startCompanion(const std::string& exe, const std::vector<std::string>& env,
                       const std::string& dir) {
  static const std::regex page(R"re(msg="Morrow Companion" [^\n]*page="http://([0-9.:]+)/\?k=([0-9a-f]+)")re");
  const std::string errFile = dir + "/stderr";
  Started s;
  auto t0 = Clock::now();
  s.pid = spawn({exe, "-no-browser", "-site", "http://127.0.0.1:9"}, env, errFile);
  for (std::smatch m;;) {
    std::string err = readFile(errFile);
    if (std::regex_search(err, m, page)) {
      s.host = m[1];
      s.key = m[2];
      break;
    }
    if (Clock::now() - t0 > 30s || waitpid(s.pid, nullptr, WNOHANG) != 0) {
      std::cerr << "the companion did not start:\n" << err;
      exit(1);
    }
    std::this_thread::sleep_for(200us);
  }
  Api api(s.host, s.key);
  while (api.Request(http::verb::get, "/api/state") != 200) {
    if (Clock::now() - t0 > 30s) {
      std::cerr << "the page did not answer\n";
      exit(1);
    }
    std::this_thread::sleep_for(200us);
  }
  s.toFirstState = millis(Clock::now() - t0);
  return s;
}

void quit(const Started& s) {
  Api(s.host, s.key).Request(http::verb::post, "/api/quit");
  waitpid(s.pid, nullptr, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: startup_bench COMPANION [ROUNDS]\n";
    return 2;
  }
  const std::string exe = argv[1];
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;

  char tmpl[] = "/tmp/morrow-startup-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") || kv.starts_with("HOME=") ||
        kv.starts_with("XDG_")) {
      continue;
    }
    env.push_back(kv);
  }
  for (const char* v : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR="}) {
    env.push_back(std::string(v) + dir);
  }

  // The floor: a process that starts and ends at once.
  std::vector<double> floor;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    pid_t pid = spawn({"/bin/true"}, env, dir + "/true.err");
    waitpid(pid, nullptr, 0);
    floor.push_back(millis(Clock::now() - t0));
  }

  // Warm starts (the first one makes the settings file).
  quit(startCompanion(exe, env, dir));
  std::vector<double> starts;
  for (int i = 0; i < rounds; ++i) {
    Started s = startCompanion(exe, env, dir);
    starts.push_back(s.toFirstState);
    quit(s);
  }

  Started s = startCompanion(exe, env, dir);
  const double cpu0 = cpuSeconds(s.pid);
  const long rssStart = residentKiB(s.pid);
  std::this_thread::sleep_for(10s);
  const double idleCpu = cpuSeconds(s.pid) - cpu0;
  const long rssIdle = residentKiB(s.pid);
  // What of it is the process's own, and its share of the libraries' pages.
  const long anonIdle = procKiB(s.pid, "status", "RssAnon:");
  const long pssIdle = procKiB(s.pid, "smaps_rollup", "Pss:");

  Api api(s.host, s.key);
  long rssPolls[2];
  for (long& rss : rssPolls) {
    for (int i = 0; i < 1000; ++i) {
      if (api.Request(http::verb::get, "/api/state") != 200) {
        std::cerr << "a state poll failed\n";
        return 1;
      }
    }
    rss = residentKiB(s.pid);
  }
  quit(s);
  std::system(("rm -rf " + dir).c_str());

  printf("start to the first state (median of %d):  %8.1f ms   (target <= 50 ms)\n", rounds, median(starts));
  printf("process floor, /bin/true to its exit:     %8.1f ms\n", median(floor));
  printf("start / floor:                            %8.1f\n", median(starts) / median(floor));
  printf("resident at the first state:              %8.1f MiB\n", rssStart / 1024.0);
  printf("resident after 10 s idle:                 %8.1f MiB  (target <= 12 MiB)\n", rssIdle / 1024.0);
  printf("  of which its own (anonymous):           %8.1f MiB; its share of all (PSS) %.1f MiB\n",
         anonIdle / 1024.0, pssIdle / 1024.0);
  printf("CPU time in those 10 s:                   %8.3f s    (target about 0)\n", idleCpu);
  printf("resident after 1,000 state polls:         %8.1f MiB\n", rssPolls[0] / 1024.0);
  printf("resident after 1,000 more:                %8.1f MiB  (growth %ld KiB)\n", rssPolls[1] / 1024.0,
         rssPolls[1] - rssPolls[0]);
  return 0;
}
