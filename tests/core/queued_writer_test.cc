#include "core/queued_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"

namespace morrow::core {
namespace {

using namespace std::chrono_literals;

// A real pipe: the QueuedWriter writes to its end, the test reads (or does
// not read) the other, as a terminal or a log collector would.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // The smallest buffer the system allows, so that a stalled reader
    // stalls the writer after a few lines.
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    CloseReader();
    ::close(fds_[1]);
  }

  // Writes all of text, waiting for the reader; false once the reader has
  // closed its end.
  QueuedWriter::WriteFn Writer() {
    return [fd = fds_[1]](std::string_view text) {
      while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
  }

  // What the pipe holds now, without waiting.
  std::string ReadAvailable() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // Exactly n bytes, waiting up to ten seconds for each piece.
  std::string ReadExactly(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      struct pollfd p = {fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) break;
      ssize_t got = ::read(fds_[0], buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  void CloseReader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Runs fn on a thread; fails (rather than hangs) when it has not returned
// after a minute, then calls `release` to let it go.
void RunWithoutHanging(const std::function<void()>& fn, const std::function<void()>& release) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "a writer is waiting for the stalled reader";
    release();
  }
  done.get();
}

TEST(QueuedWriter, LoggingThreadsNeverWaitForAStalledReader) {
  Pipe pipe;
  QueuedWriter out(pipe.Writer(), 64 * 1024);
  Logger log;
  log.AddSink([&](std::string_view line) { out.Write(line); });

  // Far more than the pipe and the queue hold, from several threads, while
  // nothing reads.
  constexpr int kThreads = 4, kLines = 2000;
  RunWithoutHanging(
      [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) log.Info("line", {{"thread", t}, {"n", i}});
          });
        }
        for (auto& th : threads) th.join();
      },
      [&] {
        while (!out.Flush(10ms)) pipe.ReadAvailable();
      });
  EXPECT_GT(out.dropped(), 0u);

  // The reader wakes up: what was kept comes out whole and, per thread, in
  // order.
  std::string text;
  do text += pipe.ReadAvailable();
  while (!out.Flush(10ms));
  text += pipe.ReadAvailable();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::vector<int> last(kThreads, -1);
  size_t lines = 0;
  for (size_t pos = 0; pos < text.size(); ++lines) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    int t = -1, n = -1;
    size_t at = line.find(" msg=line thread=");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(sscanf(line.c_str() + at, " msg=line thread=%d n=%d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_GT(n, last[t]) << line;
    last[t] = n;
  }
  EXPECT_LT(lines, static_cast<size_t>(kThreads * kLines));

  // With the reader awake, nothing is dropped.
  const uint64_t droppedBefore = out.dropped();
  for (int i = 0; i < 100; ++i) {
    out.Write("awake\n");
    ASSERT_EQ(pipe.ReadExactly(6), "awake\n");
  }
  EXPECT_EQ(out.dropped(), droppedBefore);
}

TEST(QueuedWriter, AClosedReaderDropsEverythingAfter) {
  // Writing to a pipe nobody reads ends the process unless SIGPIPE is
  // ignored, as the program does at start.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  Pipe pipe;
  pipe.CloseReader();
  std::atomic<int> calls{0};
  auto write = pipe.Writer();
  QueuedWriter out([&](std::string_view text) { return ++calls, write(text); }, 1024);
  out.Write("first\n");
  EXPECT_FALSE(out.Flush(10s));  // the destination is gone
  for (int i = 0; i < 100; ++i) out.Write("later\n");
  EXPECT_FALSE(out.Flush(10s));
  EXPECT_EQ(calls, 1);  // never asked again
  EXPECT_EQ(out.dropped(), 6u + 100 * 6u);

  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(QueuedWriter, TextPastTheLimitIsDroppedWhole) {
  Pipe pipe;
  std::promise<void> entered, go;
  std::shared_future<void> released = go.get_future().share();
  auto write = pipe.Writer();
  std::atomic<bool> first{true};
  // The first write waits for the test, so the queue fills behind it.
  QueuedWriter out(
      [&](std::string_view text) {
        if (first.exchange(false)) {
          entered.set_value();
          released.wait();
        }
        return write(text);
      },
      10);
  out.Write("held\n");
  entered.get_future().wait();  // taken off the queue, being written
  out.Write("12345\n");
  out.Write("67890\n");  // would pass 10 bytes with the one before
  out.Write("");
  go.set_value();
  EXPECT_TRUE(out.Flush(10s));
  EXPECT_EQ(pipe.ReadExactly(11), "held\n12345\n");
  EXPECT_EQ(pipe.ReadAvailable(), "");
  EXPECT_EQ(out.dropped(), 6u);
}

}  // namespace
}  // namespace morrow::core
