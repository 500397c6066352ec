/*
 * Tests the I/O layer used for patching: BufferedWriter gathers small writes and passes large ones
 * on, keeping its first failure; BufferedReader serves small reads from its buffer and sends large
 * reads to the source once the buffer is empty; File opens, creates, reads at offsets, seeks,
 * syncs and closes; and a patch is applied from files on disk with both buffers in place.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dbcpatch/file.h"
#include "dbcpatch/io.h"
#include "dbcpatch/patch.h"
#include "patchwriter/patch_writer.h"
#include "support/temp_dir.h"

namespace morrow::dbcpatch {
namespace {

// Fixed seed, so the same call always gives the same bytes; each byte is the low 8 bits of one
// generator output.
std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

// Keeps every write apart.
class ChunkWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    // A set failure is returned before anything is kept, so chunks holds only writes that
    // succeeded.
    if (fail) return fail;
    chunks.emplace_back(data);
    return {};
  }
  std::vector<std::string> chunks;
  Error fail;
};

TEST(BufferedWriter, CollectsSmallWritesAndPassesLargeOnes) {
  ChunkWriter sink;
  // Buffer of 8: "abc" and "defg" take 7 bytes, so nothing reaches the sink yet.
  BufferedWriter w(sink, 8);
  ASSERT_FALSE(w.Write("abc"));
  ASSERT_FALSE(w.Write("defg"));
  EXPECT_TRUE(sink.chunks.empty());
  ASSERT_FALSE(w.Write("hij"));  // does not fit: "abcdefg" goes on, "hij" waits
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Flush());  // nothing left
  ASSERT_FALSE(w.Write("0123456789"));  // large: straight through
  ASSERT_FALSE(w.Write("xy"));
  ASSERT_FALSE(w.Write("12345678"));  // "xy" first, then the large one
  ASSERT_FALSE(w.Write("z"));
  ASSERT_FALSE(w.Flush());
  // Each buffer's contents arrive as one chunk, and a large write is never merged with buffered
  // bytes.
  EXPECT_EQ(sink.chunks,
            (std::vector<std::string>{"abcdefg", "hij", "0123456789", "xy", "12345678", "z"}));
}

TEST(BufferedWriter, FailureSticks) {
  ChunkWriter sink;
  BufferedWriter w(sink, 4);
  ASSERT_FALSE(w.Write("ab"));
  sink.fail = Error::New("no space left on device");
  // The buffered "ab" fails to go out; once the sink works again, Write and Flush still return the
  // same error and nothing reaches the sink.
  EXPECT_EQ(w.Flush().Text(), "no space left on device");
  sink.fail = Error();
  EXPECT_EQ(w.Write("c").Text(), "no space left on device");
  EXPECT_EQ(w.Flush().Text(), "no space left on device");
  EXPECT_TRUE(sink.chunks.empty());
}

// Counts the reads that reach the source.
class CountingReader : public Reader {
 public:
  explicit CountingReader(std::string_view data) : mem(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    calls++;
    return mem.Read(buf);
  }
  MemReader mem;
  int calls = 0;
};

TEST(BufferedReader, ServesSmallReadsFromTheBuffer) {
  std::string data = "0123456789abcdefghij";
  CountingReader src(data);
  BufferedReader r(src, 8);
  std::string got(3, '\0');
  // The first small read fills the 8-byte buffer with one source read, "01234567", and hands out 3
  // of them.
  ASSERT_EQ(*r.Read(got), 3u);
  EXPECT_EQ(got, "012");
  got.resize(10);
  ASSERT_EQ(*r.Read(got), 5u);  // the rest of the buffer
  EXPECT_EQ(got.substr(0, 5), "34567");
  EXPECT_EQ(src.calls, 1);
  ASSERT_EQ(*r.Read(got), 10u);  // empty buffer, large read: straight through
  EXPECT_EQ(got, "89abcdefgh");
  EXPECT_EQ(src.calls, 2);
  // The last 2 bytes, then 0 at the end of the source.
  ASSERT_EQ(*r.Read(got), 2u);
  ASSERT_EQ(*r.Read(got), 0u);
}

TEST(File, Errors) {
  testsupport::TempDir dir;
  auto f = File::Open(dir / "missing");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(f.error().Is(core::ErrNotExist));
  auto c = File::Create(dir / "no/such/folder");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(core::ErrNotExist));
}

TEST(File, ReadsWritesAndTellsItsSize) {
  testsupport::TempDir dir;
  auto f = File::Create(dir / "f");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_FALSE(f->Write("hello, "));
  ASSERT_FALSE(f->Write("world"));
  // 7 + 5 = 12 bytes, seen by Size while the file is still open.
  EXPECT_EQ(f->Size(), 12);
  std::string buf(5, '\0');
  ASSERT_EQ(*f->ReadAt(buf, 7), 5u);
  EXPECT_EQ(buf, "world");
  // At 10 only 2 bytes remain, and at 12 none, both without an error.
  ASSERT_EQ(*f->ReadAt(buf, 10), 2u);  // fewer at the end
  ASSERT_EQ(*f->ReadAt(buf, 12), 0u);
  ASSERT_FALSE(f->Seek(0));
  ASSERT_EQ(*f->Read(buf), 5u);
  EXPECT_EQ(buf, "hello");
  ASSERT_FALSE(f->Sync());
  ASSERT_FALSE(f->Close());
  // Closing a second time reports no error.
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(dir.Read("f"), "hello, world");
}

// The content installer's way: read the header, rewind, apply with the
// patch behind a 4 KiB read buffer and the output behind a 1 MiB write
// buffer, then flush, sync and close.
TEST(File, ApplyFromFiles) {
  testsupport::TempDir dir;
  std::string base = randomBytes(9 << 20, 3);
  std::string fresh = randomBytes(300000, 4);
  // The target moves the last 4 MiB of the 9 MiB base to the front, inserts 300000 fresh bytes,
  // then repeats the first 5 MiB: 9737184 bytes in all.
  std::string target = base.substr(5 << 20) + fresh + base.substr(0, 5 << 20);
  patchwriter::Ops ops;
  ops.copy(5 << 20, base.size() - (5 << 20)).data(fresh).copy(0, 5 << 20).end();
  dir.Write("base", base);
  dir.Write("patch", patchwriter::makePatch(patchwriter::headerFor(base, target), ops.bytes()));

  auto patch = File::Open(dir / "patch");
  ASSERT_TRUE(patch) << patch.error().Text();
  auto h = ReadHeader(*patch);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->TargetSize, static_cast<int64_t>(target.size()));
  // ReadHeader consumed the header, and ApplyChecked reads the header itself, so the file is
  // rewound first.
  ASSERT_FALSE(patch->Seek(0));
  auto b = File::Open(dir / "base");
  ASSERT_TRUE(b);
  auto out = File::Create(dir / "out.tmp");
  ASSERT_TRUE(out);
  BufferedReader in(*patch, 4096);
  BufferedWriter buffered(*out, 1 << 20);
  auto r = ApplyChecked(*b, in, buffered);
  ASSERT_FALSE(r.err) << r.err.Text();
  // Output still held in the 1 MiB buffer reaches the file only on Flush, which comes before Sync
  // and Close.
  ASSERT_FALSE(buffered.Flush());
  ASSERT_FALSE(out->Sync());
  ASSERT_FALSE(out->Close());
  // EXPECT_TRUE on the comparison keeps a failure from printing both large strings.
  EXPECT_TRUE(dir.Read("out.tmp") == target);
}

}  // namespace
}  // namespace morrow::dbcpatch
