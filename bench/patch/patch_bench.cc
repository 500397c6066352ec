// The patch benchmark's program (bench/patch/run.sh drives it):
//
//   patch_bench gen DIR [MiB]        writes DIR/base (1024 MiB by default),
//                                    DIR/target with scattered edits and
//                                    DIR/patch, the patch between them
//   patch_bench apply BASE PATCH OUT rebuilds OUT as the content installer
//                                    does: header first, then the checked
//                                    apply through its buffers, then fsync
//   patch_bench hash FILE            the updates library's HashFile
//
// Everything is deterministic: the same sizes give the same files.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbcpatch/file.h"
#include "dbcpatch/patch.h"
#include "patchwriter/patch_writer.h"
#include "updates/hash.h"

namespace {

using morrow::core::Error;
using morrow::dbcpatch::BufferedReader;
using morrow::dbcpatch::BufferedWriter;
using morrow::dbcpatch::File;
using morrow::dbcpatch::Writer;

// splitmix64: fast, and the same numbers on every machine.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t in(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = next();
      std::memcpy(p + i, &v, std::min<size_t>(8, n - i));
    }
  }
};

// One piece of the target: base bytes [offset, offset + length), or `length`
// new bytes when offset is negative.
struct Segment {
  int64_t offset;
  uint64_t length;
};

// Edits spread over the whole file: mostly the base in order, with new
// bytes inserted or written over base bytes, deleted ranges, and blocks
// copied from elsewhere in the base (moved or repeated).
std::vector<Segment> plan(uint64_t baseSize, Rng& rng) {
  std::vector<Segment> out;
  uint64_t pos = 0;
  while (pos < baseSize) {
    uint64_t r = rng.next() % 100;
    if (r < 70) {
      uint64_t n = std::min(rng.in(256 << 10, 2 << 20), baseSize - pos);
      out.push_back({static_cast<int64_t>(pos), n});
      pos += n;
    } else if (r < 80) {
      out.push_back({-1, rng.in(16 << 10, 512 << 10)});  // insert
    } else if (r < 88) {
      pos += std::min(rng.in(4 << 10, 128 << 10), baseSize - pos);  // delete
    } else if (r < 95) {
      uint64_t n = rng.in(64 << 10, 1 << 20);
      out.push_back({static_cast<int64_t>(rng.next() % (baseSize - n)), n});  // moved block
    } else {
      uint64_t n = std::min(rng.in(16 << 10, 512 << 10), baseSize - pos);  // overwrite
      out.push_back({-1, n});
      pos += n;
    }
  }
  return out;
}

Error writeAll(const std::string& path, std::string_view data) {
  auto f = File::Create(path);
  if (!f) return f.error();
  if (auto err = f->Write(data)) return err;
  if (auto err = f->Sync()) return err;
  return f->Close();
}

Error gen(const std::string& dir, uint64_t mib) {
  const uint64_t size = mib << 20;
  Rng rng{42};
  std::string base(size, '\0');
  rng.fill(base.data(), base.size());
  if (auto err = writeAll(dir + "/base", base)) return err;

  std::vector<Segment> segments = plan(size, rng);
  std::string target;
  target.reserve(size + size / 8);
  uint64_t fresh = 0;
  for (const Segment& s : segments) {
    if (s.offset >= 0) {
      target.append(base, static_cast<size_t>(s.offset), s.length);
    } else {
      size_t at = target.size();
      target.resize(at + s.length);
      rng.fill(target.data() + at, s.length);
      fresh += s.length;
    }
  }
  if (auto err = writeAll(dir + "/target", target)) return err;

  auto out = File::Create(dir + "/patch");
  if (!out) return out.error();
  morrow::patchwriter::PatchWriter w(*out);
  if (auto err = w.header(morrow::patchwriter::headerFor(base, target))) return err;
  size_t at = 0;
  for (const Segment& s : segments) {
    Error err = s.offset >= 0 ? w.copy(static_cast<uint64_t>(s.offset), s.length)
                              : w.data(std::string_view(target).substr(at, s.length));
    if (err) return err;
    at += s.length;
  }
  if (auto err = w.end()) return err;
  if (auto err = w.finish()) return err;
  if (auto err = out->Sync()) return err;
  auto patchSize = out->Size();
  if (auto err = out->Close()) return err;
  fmt::print("base {} bytes, target {} bytes in {} pieces, new bytes {:.1f} %, patch {} bytes\n", base.size(),
             target.size(), segments.size(), 100.0 * static_cast<double>(fresh) / static_cast<double>(target.size()),
             patchSize.value_or(-1));
  return {};
}

// The installer's progress writer: counts and passes on.
class Progress : public Writer {
 public:
  explicit Progress(Writer& w) : w_(w) {}
  Error Write(std::string_view data) override {
    Error err = w_.Write(data);
    if (!err) n += static_cast<int64_t>(data.size());
    return err;
  }
  int64_t n = 0;

 private:
  Writer& w_;
};

Error apply(const std::string& basePath, const std::string& patchPath, const std::string& outPath) {
  auto patch = File::Open(patchPath);
  if (!patch) return patch.error();
  auto header = morrow::dbcpatch::ReadHeader(*patch);
  if (!header) return header.error();
  if (auto err = patch->Seek(0)) return err;
  auto base = File::Open(basePath);
  if (!base) return base.error();
  auto out = File::Create(outPath, 0644);
  if (!out) return out.error();
  Progress progress(*out);
  BufferedWriter buffered(progress, 1 << 20);
  BufferedReader in(*patch, 4096);
  auto start = std::chrono::steady_clock::now();
  auto r = morrow::dbcpatch::ApplyChecked(*base, in, buffered);
  Error err = r.err;
  if (!err) err = buffered.Flush();
  auto applied = std::chrono::steady_clock::now();
  if (!err) err = out->Sync();
  if (auto cerr = out->Close(); !err) err = cerr;
  auto synced = std::chrono::steady_clock::now();
  using Seconds = std::chrono::duration<double>;
  fmt::print(stderr, "apply {:.3f} s, sync {:.3f} s\n", Seconds(applied - start).count(),
             Seconds(synced - applied).count());
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Error err;
  if (args.size() >= 2 && args[0] == "gen") {
    err = gen(args[1], args.size() > 2 ? std::stoull(args[2]) : 1024);
  } else if (args.size() == 4 && args[0] == "apply") {
    err = apply(args[1], args[2], args[3]);
  } else if (args.size() == 2 && args[0] == "hash") {
    auto h = morrow::updates::HashFile(args[1]);
    err = h.err;
    if (!err) fmt::print("SHA2-256({})= {}\n", args[1], h.sha256);
  } else {
    std::fputs("usage: patch_bench gen DIR [MiB] | apply BASE PATCH OUT | hash FILE\n", stderr);
    return 2;
  }
  if (err) {
    fmt::print(stderr, "patch_bench: {}\n", err);
    return 1;
  }
  return 0;
}
