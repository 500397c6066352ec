// A stand-in for the game client, for tests of the companion's game launch.
//
//   ORUClient-Win64-Shipping.exe -LauncherTetherPort=N -OnlineServices=Morrow
//
// It does what the real client does with its launcher: connects over the
// tether on 127.0.0.1:N, asks for its session and the login relay's
// address, pings, signs in with the launch ticket over gRPC (a unary call
// and a server-streaming one, carrying the metadata key and value it was
// given) through the relay to the test login service, and closes its
// session. It exits 0 only when all of that worked.
//
// Its behaviour is set by "standin-client.conf" beside the executable (lines
// of key=value) or by environment variables MORROW_STANDIN_<KEY>:
//   mode=exit         exit 0 at once, touching nothing
//   report=PATH       write "ok" or "error: ..." and details there (atomically)
//   linger=PATH       before exiting, wait until PATH exists (at most 120 s)
//   stay=PATH         stay running, as a game does, until PATH exists (no
//                     time limit: the development realm makes it at its end)
//   lose_send=0,3     drop these outgoing datagrams (numbered from 0)
//   lose_recv=1       ignore these incoming datagrams
//   news=N            news items to ask for on the stream (default 3)
// The report also lists the descriptors it was given beyond the standard
// streams ("inherited_fds=").
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "companion/client_paths.h"
#include "core/error.h"
#include "login.grpc.pb.h"
#include "tether_client.h"

namespace morrow::standin {
namespace {

using core::Error;
using core::Errorf;

using Settings = std::map<std::string, std::string>;

std::string exePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string folderOf(const std::string& path) {
  size_t i = path.rfind('/');
  return i == std::string::npos ? "." : path.substr(0, i == 0 ? 1 : i);
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

Settings loadSettings(const std::string& folder) {
  Settings s;
  std::ifstream in(folder + "/standin-client.conf");
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    s[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* key : {"mode", "report", "linger", "stay", "lose_send", "lose_recv", "news"}) {
    std::string env = "MORROW_STANDIN_";
    for (const char* c = key; *c; ++c) env += static_cast<char>(toupper(*c));
    if (const char* v = ::getenv(env.c_str())) s[key] = v;
  }
  return s;
}

std::set<int> numbers(const std::string& list) {
  std::set<int> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.insert(std::stoi(item));
  }
  return out;
}

// What the run found, for the report.
struct Outcome {
  Error err;
  std::vector<std::pair<std::string, std::string>> details;
  void note(std::string key, std::string value) { details.emplace_back(std::move(key), std::move(value)); }
};

// The descriptors this process was given beyond the standard streams.
std::string inheritedDescriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "?";
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(d)) continue;
    out += out.empty() ? "" : ",";
    out += e->d_name;
  }
  ::closedir(d);
  return out;
}

Error expect(bool ok, std::string what) { return ok ? Error() : Error::New(std::move(what)); }

std::string tag(const tether::Message& m, const std::string& key) {
  auto it = m.Tags.find(key);
  return it == m.Tags.end() ? std::string() : it->second;
}

Error signIn(const tether::Message& session, int newsCount, Outcome& out) {
  const std::string endpoint = tag(session, "auth_endpoint");
  const std::string key = tag(session, "grpc_metadata_magic_key");
  const std::string value = tag(session, "grpc_metadata_magic_val");
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(tag(session, "user_agent_prefix"));
  auto channel = grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), args);
  auto stub = Login::NewStub(channel);
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };

  grpc::ClientContext signInCtx;
  signInCtx.set_deadline(deadline());
  signInCtx.AddMetadata(key, value);
  SignInRequest req;
  req.set_ticket(tag(session, "auth_token"));
  req.set_client("ORU-CL-438018");
  SignInReply reply;
  grpc::Status st = stub->SignIn(&signInCtx, req, &reply);
  if (!st.ok()) {
    return Errorf("SignIn: status {}: {}", int(st.error_code()), st.error_message());
  }
  out.note("session", reply.session());

  grpc::ClientContext newsCtx;
  newsCtx.set_deadline(deadline());
  newsCtx.AddMetadata(key, value);
  NewsRequest nreq;
  nreq.set_session(reply.session());
  nreq.set_count(newsCount);
  auto reader = stub->News(&newsCtx, nreq);
  NewsItem item;
  int n = 0;
  while (reader->Read(&item)) {
    if (item.index() != n) return Errorf("News: item {} came as {}", n, item.index());
    ++n;
  }
  st = reader->Finish();
  if (!st.ok()) {
    return Errorf("News: status {}: {}", int(st.error_code()), st.error_message());
  }
  if (n != newsCount) return Errorf("News: {} items of {}", n, newsCount);
  out.note("news", std::to_string(n));
  return {};
}

Error run(int argc, char** argv, const Settings& cfg, Outcome& out) {
  // Exactly the two arguments, in order.
  if (argc != 3) return Errorf("want 2 arguments, got {}", argc - 1);
  std::string_view portArg = argv[1];
  if (!portArg.starts_with(companion::tetherPortOption)) {
    return Errorf("first argument {}", portArg);
  }
  portArg.remove_prefix(companion::tetherPortOption.size());
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portArg.data(), portArg.data() + portArg.size(), port);
  if (ec != std::errc() || end != portArg.data() + portArg.size() || port == 0 || port > 65535) {
    return Errorf("bad tether port {}", portArg);
  }
  if (std::string_view(argv[2]) != companion::onlineServicesSwitch) {
    return Errorf("second argument {}", argv[2]);
  }
  // The working folder is the executable's.
  char cwd[PATH_MAX];
  std::string here = ::getcwd(cwd, sizeof cwd) ? realPath(cwd) : "";
  if (here != realPath(folderOf(exePath()))) {
    return Errorf("working folder {} is not the executable's", here);
  }

  TetherClient::Options opt;
  if (cfg.contains("lose_send")) opt.loseSend = numbers(cfg.at("lose_send"));
  if (cfg.contains("lose_recv")) opt.loseRecv = numbers(cfg.at("lose_recv"));
  auto client = TetherClient::Open(static_cast<uint16_t>(port), opt);
  if (!client) return client.error();
  auto& tc = **client;

  auto hello = tc.Connect({"ORUClient-Win64-Shipping", "ORU-CL-438018", "standin"});
  if (!hello) return hello.error();
  if (auto err = expect(*hello == std::vector<std::string>{"hvhkigdh-pb-692"}, "connect reply")) return err;

  tether::Message open;
  open.Tags[std::string(tether::kTypeTag)] = "request_open_session";
  auto session = tc.Request(open);
  if (!session) return session.error();
  for (const char* key : {"auth_endpoint", "grpc_metadata_magic_key", "grpc_metadata_magic_val",
                          "user_agent_prefix"}) {
    if (auto err = expect(!tag(*session, key).empty(), fmt::format("session reply lacks {}", key))) return err;
  }
  if (auto err = expect(session->Type() == "request_open_session" &&
                            session->DataBytes == std::string("\x10\x01", 2),
                        "session reply")) {
    return err;
  }
  out.note("auth_endpoint", tag(*session, "auth_endpoint"));
  out.note("ticket_present", tag(*session, "auth_token").empty() ? "no" : "yes");

  tether::Message info;
  info.Tags[std::string(tether::kTypeTag)] = "request_game_client_connection_info";
  info.Tags["client_build"] = "ORU-CL-438018";
  info.DataString = "standin";
  auto conn = tc.Request(info);
  if (!conn) return conn.error();
  if (auto err = expect(conn->Type() == "reply_game_client_connection_info" &&
                            tag(*conn, "result") == "ok" &&
                            tag(*conn, "client_build") == "ORU-CL-438018" &&
                            conn->DataString == "standin" &&
                            tag(*conn, "ics_host") + ":" + tag(*conn, "ics_port") ==
                                tag(*session, "auth_endpoint"),
                        "connection info reply")) {
    return err;
  }

  if (auto err = tc.Ping()) return err;

  int news = cfg.contains("news") ? std::stoi(cfg.at("news")) : 3;
  Error loginErr = signIn(*session, news, out);

  tether::Message close;
  close.Tags[std::string(tether::kTypeTag)] = "request_close_session";
  auto closed = tc.Request(close);
  out.note("resends", std::to_string(tc.resends()));
  if (loginErr) return loginErr;
  if (!closed) return closed.error();
  return expect(closed->DataBytes == std::string("\x10\x02", 2), "close reply");
}

void writeReport(const std::string& path, const Outcome& out) {
  if (path.empty()) return;
  std::string text = out.err ? "error: " + out.err.Text() + "\n" : "ok\n";
  for (const auto& [k, v] : out.details) text += k + "=" + v + "\n";
  if (const char* probe = ::getenv("MORROW_STANDIN_PROBE")) text += std::string("probe=") + probe + "\n";
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

// Waits until path exists, at most `limit`.
void linger(const std::string& path, std::chrono::steady_clock::duration limit = std::chrono::seconds(120)) {
  if (path.empty()) return;
  auto end = std::chrono::steady_clock::now() + limit;
  while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace morrow::standin

int main(int argc, char** argv) {
  using namespace morrow::standin;
  Settings cfg = loadSettings(folderOf(exePath()));
  auto get = [&](const char* k) { return cfg.contains(k) ? cfg.at(k) : std::string(); };
  if (get("mode") == "exit") return 0;

  Outcome out;
  out.note("inherited_fds", inheritedDescriptors());
  out.err = run(argc, argv, cfg, out);
  if (out.err) std::fprintf(stderr, "standin-client: %s\n", out.err.Text().c_str());
  writeReport(get("report"), out);
  linger(get("linger"));
  linger(get("stay"), std::chrono::hours(24 * 365));
  return out.err ? 1 : 0;
}
