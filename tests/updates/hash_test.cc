/*
 * Checks the streaming SHA-256 helpers. HashReader pulls bytes from a Reader callback until it
 * returns 0, then reports the hex digest, the byte count and any error; HashFile does the same for
 * a path. Results are compared with well-known answers, or with digests from OpenSSL's EVP
 * interface over pseudo-random data long enough to span many reads.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include <openssl/evp.h>

#include "core/text.h"
#include "support/temp_dir.h"
#include "updates/hash.h"

namespace morrow::updates {
namespace {

constexpr std::string_view kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A reader over `data` that hands out at most `chunk` bytes a call.
Reader stringReader(const std::string& data, size_t chunk) {
  // The lambda holds data by reference, so the string must outlive the reader; the tests pass
  // named strings for this reason. The reader returns 0 once pos reaches the end.
  return [&data, chunk, pos = size_t{0}](char* buf, size_t len) mutable -> core::Result<size_t> {
    size_t n = std::min({len, chunk, data.size() - pos});
    std::copy_n(data.data() + pos, n, buf);
    pos += n;
    return n;
  };
}

// An independent digest through OpenSSL, hex-encoded with core::Hex so it compares directly with
// HashReader's text.
std::string referenceSHA(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return core::Hex(std::string_view(reinterpret_cast<char*>(md), len));
}

// Bytes that differ from block to block, so a lost or repeated block shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    // Xorshift steps, keeping the low byte of the state for each character.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(HashReader, EmptyStream) {
  std::string empty;
  Hash h = HashReader(stringReader(empty, 1));
  EXPECT_FALSE(h.err);
  EXPECT_EQ(h.sha256, kEmptySHA);
  EXPECT_EQ(h.size, 0);
}

TEST(HashReader, KnownAnswers) {
  std::string abc = "abc";
  EXPECT_EQ(HashReader(stringReader(abc, 1)).sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string million(1000000, 'a');
  Hash h = HashReader(stringReader(million, 4096));
  EXPECT_EQ(h.sha256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(h.size, 1000000);
}

TEST(HashReader, ShortReads) {
  // Three MiB plus 7 bytes, so the last read is short. A chunk of 2^30 lets the reader return as
  // much as the hasher asks for.
  const std::string data = pattern(3 * 1048576 + 7);
  for (size_t chunk : {size_t{1} << 20, size_t{65521}, size_t{1} << 30}) {
    Hash h = HashReader(stringReader(data, chunk));
    EXPECT_EQ(h.sha256, referenceSHA(data)) << chunk;
    EXPECT_EQ(h.size, static_cast<int64_t>(data.size())) << chunk;
  }
}

TEST(HashReader, ReadErrorKeepsTheCount) {
  const core::Error broken = core::Error::Sentinel("the cable came loose");
  int calls = 0;
  Hash h = HashReader([&](char* buf, size_t len) -> core::Result<size_t> {
    if (++calls > 3) return core::Fail(core::Errorf("read: {}", broken));
    std::fill_n(buf, 100, 'x');
    return size_t{100};
  });
  EXPECT_TRUE(h.err.Is(broken));
  EXPECT_EQ(h.err.Text(), "read: the cable came loose");
  // The three good reads still count toward size, while the error leaves the digest empty; the
  // wrapped error still matches its sentinel.
  EXPECT_EQ(h.size, 300);
  EXPECT_EQ(h.sha256, "");
}

TEST(HashFile, Files) {
  morrow::testsupport::TempDir dir;
  for (size_t n : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{5} * 1048576 + 123}) {
    const std::string data = pattern(n);
    dir.Write("f", data);
    Hash h = HashFile(dir / "f");
    EXPECT_FALSE(h.err) << n << ": " << h.err.Text();
    EXPECT_EQ(h.sha256, referenceSHA(data)) << n;
    EXPECT_EQ(h.size, static_cast<int64_t>(n));
  }
}

TEST(HashFile, Errors) {
  morrow::testsupport::TempDir dir;
  Hash h = HashFile(dir / "missing");
  EXPECT_TRUE(h.err.Is(core::ErrNotExist));
  // The error text is the operation and the path, then the reason.
  EXPECT_EQ(h.err.Text(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(h.size, 0);

  h = HashFile(dir.path());
  EXPECT_EQ(h.err.Text(), "open " + dir.path() + ": is a directory");
  EXPECT_EQ(h.sha256, "");

  // A FIFO is refused at once rather than waited on for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  h = HashFile(dir / "fifo");
  EXPECT_EQ(h.err.Text(), "open " + (dir / "fifo") + ": not a regular file");
  EXPECT_EQ(h.sha256, "");
}

}  // namespace
}  // namespace morrow::updates
