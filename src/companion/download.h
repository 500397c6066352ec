// Fetching one published file (the content patch) into the patch cache, and
// the pass-through writer that turns long reads and writes into occasional
// progress reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "companion/http.h"
#include "core/context.h"
#include "core/error.h"
#include "dbcpatch/io.h"

namespace morrow::companion {

// Passes writes on to `w` (nullptr: discards them) and counts the bytes
// accepted. The first write reports, and after it each write that brings
// the count at least 1 MiB past the last report; the final count is not
// reported separately. Without a callback it only counts.
class progressWriter : public dbcpatch::Writer {
 public:
  using Report = std::function<void(int64_t n)>;

  progressWriter(dbcpatch::Writer* w, Report report) : w(w), report(std::move(report)) {}

  core::Error Write(std::string_view data) override;
  int64_t count() const { return n; }

 private:
  dbcpatch::Writer* w;
  int64_t n = 0;     // bytes w accepted
  int64_t last = 0;  // n at the last report
  Report report;
};

// Makes `dst` hold the file at `url` whose size and SHA-256 (64 lowercase
// hex digits) the manifest gives, streaming through dst + ".part" and
// renaming only after both match:
//  - a file already at dst with that size and digest: success, no request;
//  - a transport error: "the download could not start: %w";
//  - a status other than 200: "%s answered HTTP %d";
//  - a declared length above `size`: "%s is %d bytes; the manifest says %d",
//    before any byte is written;
//  - a body of another length: "the download is %d bytes; the manifest
//    says %d" (at most size + 1 bytes are read);
//  - another digest: "the download's SHA-256 is %s; the manifest says %s".
// The ".part" file is removed on every failure after it was opened (but a
// failed final rename). `progress` (may be empty) gets the bytes written,
// at most once per MiB.
core::Error download(const HttpClient& client, const core::Context& ctx, const std::string& url,
                     const std::string& dst, int64_t size, const std::string& sha,
                     const progressWriter::Report& progress);

}  // namespace morrow::companion
