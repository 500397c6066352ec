#include "dbcpatch/gzip_reader.h"

#include <zlib.h>

#include <cstring>
#include <string>

namespace morrow::dbcpatch {

namespace {

enum class Phase {
  kMember,   // inside a member, after its header
  kBetween,  // a member ended; the next byte of src, if any, starts another
  kEnd,      // src ended after a member
  kFailed,   // err holds the error
};

Error zlibError(int ret, const char* msg) {
  if (ret == Z_DATA_ERROR && msg &&
      (std::strcmp(msg, "incorrect data check") == 0 ||
       std::strcmp(msg, "incorrect length check") == 0)) {
    return ErrGzipChecksum;
  }
  if (ret == Z_MEM_ERROR) return Error::New("gzip: out of memory");
  return Error::New(std::string("gzip: ") + (msg ? msg : zError(ret)));
}

}  // namespace

struct GzipReader::State {
  z_stream zs{};
  gz_header head{};
  bool inited = false;
  std::unique_ptr<char[]> in;
  size_t inCap = 0;
  Phase phase = Phase::kMember;
  Error err;

  void fail(Error e) {
    phase = Phase::kFailed;
    err = std::move(e);
  }
};

GzipReader::GzipReader(Reader& src, size_t inputSize) : src_(src), s_(std::make_unique<State>()) {
  s_->inCap = inputSize > 0 ? inputSize : 1;
  s_->in = std::make_unique_for_overwrite<char[]>(s_->inCap);
  // 15 window bits plus 16: gzip members only, with their trailers checked.
  int ret = inflateInit2(&s_->zs, 15 + 16);
  if (ret != Z_OK) {
    s_->fail(zlibError(ret, s_->zs.msg));
    return;
  }
  s_->inited = true;
  inflateGetHeader(&s_->zs, &s_->head);
}

GzipReader::~GzipReader() {
  if (s_->inited) inflateEnd(&s_->zs);
}

Result<bool> GzipReader::refill() {
  auto n = src_.Read({s_->in.get(), s_->inCap});
  if (!n) return core::Fail(n.error());
  s_->zs.next_in = reinterpret_cast<Bytef*>(s_->in.get());
  s_->zs.avail_in = static_cast<uInt>(*n);
  return *n > 0;
}

Error GzipReader::Start() {
  if (s_->phase == Phase::kFailed) return s_->err;
  if (auto err = readHeader()) {
    s_->fail(err);
    return err;
  }
  return {};
}

// Runs the decompressor up to the end of a member's header. Z_BLOCK makes
// inflate stop right after the header, so damaged data in the first block
// is reported by the read that reaches it, not here.
Error GzipReader::readHeader() {
  z_stream& zs = s_->zs;
  char none;
  bool any = zs.avail_in > 0;
  while (s_->head.done == 0) {
    if (zs.avail_in == 0) {
      auto more = refill();
      if (!more) return more.error();
      if (!*more) return any ? ErrUnexpectedEOF : ErrEOF;
      any = true;
    }
    zs.next_out = reinterpret_cast<Bytef*>(&none);
    zs.avail_out = 0;
    int ret = inflate(&zs, Z_BLOCK);
    if (ret == Z_DATA_ERROR) return ErrGzipHeader;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return zlibError(ret, zs.msg);
  }
  return {};
}

Result<size_t> GzipReader::Read(std::span<char> buf) {
  State& s = *s_;
  z_stream& zs = s.zs;
  size_t n = 0;
  while (n < buf.size() && (s.phase == Phase::kMember || s.phase == Phase::kBetween)) {
    if (s.phase == Phase::kBetween) {
      if (zs.avail_in == 0) {
        auto more = refill();
        if (!more) {
          s.fail(more.error());
          break;
        }
        if (!*more) {
          s.phase = Phase::kEnd;
          break;
        }
      }
      inflateReset(&zs);
      inflateGetHeader(&zs, &s.head);
      if (auto err = readHeader()) {
        s.fail(err);
        break;
      }
      s.phase = Phase::kMember;
    }
    if (zs.avail_in == 0) {
      auto more = refill();
      if (!more) {
        s.fail(more.error());
        break;
      }
      if (!*more) {
        s.fail(ErrUnexpectedEOF);
        break;
      }
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + n);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size() - n, 1u << 30));
    uInt before = zs.avail_out;
    int ret = inflate(&zs, Z_NO_FLUSH);
    n += before - zs.avail_out;
    if (ret == Z_STREAM_END) {
      s.phase = Phase::kBetween;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      s.fail(zlibError(ret, zs.msg));
    }
  }
  if (n > 0) return n;
  if (s.phase == Phase::kFailed) return core::Fail(s.err);
  return size_t{0};
}

}  // namespace morrow::dbcpatch
