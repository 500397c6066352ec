#include "companion/download.h"

#include <fmt/format.h>

#include <optional>

#include "core/path.h"
#include "dbcpatch/file.h"
#include "platform/file.h"
#include "updates/hash.h"

namespace morrow::companion {

namespace {

constexpr int64_t kReportEvery = 1 << 20;

}  // namespace

core::Error progressWriter::Write(std::string_view data) {
  core::Error err;
  if (w) err = w->Write(data);
  // A failed write leaves unknown how much reached w; count nothing of it.
  if (!err) n += static_cast<int64_t>(data.size());
  if (report && (n - last >= kReportEvery || last == 0)) {
    last = n;
    report(n);
  }
  return err;
}

core::Error download(const HttpClient& client, const core::Context& ctx, const std::string& url,
                     const std::string& dst, int64_t size, const std::string& sha,
                     const progressWriter::Report& progress) {
  // A complete file from an earlier run (or an earlier version's check) is
  // as good as a new one.
  if (auto have = updates::HashFile(dst); !have.err && have.size == size && have.sha256 == sha) {
    return {};
  }
  if (auto err = platform::makeDirs(core::dirName(dst), 0700)) return err;

  const std::string part = dst + ".part";
  std::optional<dbcpatch::File> out;
  std::optional<progressWriter> counter;
  bool answered = false;

  HttpRequest req;
  req.url = url;
  // One byte past the expected size is enough to know the body is wrong.
  req.bodyLimit = size + 1;
  auto onHead = [&](const HttpResponseHead& head) -> core::Error {
    answered = true;
    if (head.status != 200) return core::Errorf("{} answered HTTP {}", url, head.status);
    if (head.contentLength > size) {
      return core::Errorf("{} is {} bytes; the manifest says {}", url, head.contentLength, size);
    }
    auto f = dbcpatch::File::Create(part, 0600);
    if (!f) return f.error();
    out.emplace(std::move(*f));
    counter.emplace(&*out, progress);
    return {};
  };
  auto onBody = [&](std::string_view piece) { return counter->Write(piece); };
  core::Error err = client.Stream(ctx, req, onHead, onBody);
  if (!answered) {
    if (!err) err = core::Error::New("no response");
    return core::Errorf("the download could not start: {}", err);
  }
  if (!out) return err;  // refused by its head: nothing was written

  // From here the ".part" file exists and goes on every failure.
  core::Error closeErr = out->Close();
  if (!err) err = closeErr;
  if (!err && counter->count() != size) {
    err = core::Errorf("the download is {} bytes; the manifest says {}", counter->count(), size);
  }
  if (!err) {
    auto got = updates::HashFile(part);
    if (got.err) {
      err = got.err;
    } else if (got.sha256 != sha) {
      err = core::Errorf("the download's SHA-256 is {}; the manifest says {}", got.sha256, sha);
    }
  }
  if (err) {
    (void)platform::remove(part);
    return err;
  }
  return platform::renameFile(part, dst);
}

}  // namespace morrow::companion
