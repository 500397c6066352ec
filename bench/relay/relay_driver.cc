// Runs one login relay until SIGINT or SIGTERM, printing its address.
//
//   relay_driver HOST:PORT [--tls TRUST.pem]
//
// Without --tls the backend is reached with prior-knowledge h2c.
#include <csignal>

#include <cstdio>
#include <string>

#include "relay/relay.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_driver HOST:PORT [--tls TRUST.pem]\n");
    return 2;
  }
  morrow::relay::Options opts;
  bool plaintext = true;
  if (argc == 4 && std::string(argv[2]) == "--tls") {
    plaintext = false;
    opts.trustFile = argv[3];
  }
  // Block the stop signals before the relay's thread starts, so that only
  // sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  morrow::core::Logger log;
  log.AddSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  auto relay = morrow::relay::startRelay(argv[1], plaintext, log, opts);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*relay)->Addr.c_str());
  std::fflush(stdout);
  int sig;
  sigwait(&stop, &sig);
  (*relay)->Close();
  return 0;
}
