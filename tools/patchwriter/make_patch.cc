// morrow-make-patch BASE TARGET PATCH: writes a design-cache patch that
// rebuilds TARGET from BASE.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "dbcpatch/file.h"
#include "patchwriter/patch_writer.h"

namespace {

using morrow::core::Error;
using morrow::core::Result;

// A read-only mapping of a whole file.
class Mapping {
 public:
  // Opens, stats and maps the whole file read-only, closing the descriptor on every path, since a
  // mapping stays valid after its descriptor is closed. An empty file is never mapped, because
  // mmap rejects a zero length, so it leaves data_ null and size_ 0.
  static Result<Mapping> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return morrow::core::Fail(Error::FromErrno(errno, "open", path));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // The errno is turned into the error before close runs, because close may change errno.
      Error err = Error::FromErrno(errno, "stat", path);
      ::close(fd);
      return morrow::core::Fail(err);
    }
    Mapping m;
    m.size_ = static_cast<size_t>(st.st_size);
    if (m.size_ > 0) {
      void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        Error err = Error::FromErrno(errno, "mmap", path);
        ::close(fd);
        return morrow::core::Fail(err);
      }
      ::madvise(p, m.size_, MADV_SEQUENTIAL);
      m.data_ = static_cast<const char*>(p);
    }
    ::close(fd);
    return m;
  }
  Mapping() = default;
  // Nulling the source's pointer means only the new owner calls munmap.
  Mapping(Mapping&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  ~Mapping() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  // A null data_ (an empty file or a moved-from mapping) gives an empty view over a literal, never
  // a null pointer.
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Runs in order: the header (sizes and SHA-256 of both inputs), the diffed operations, finish's
// gzip end, then Sync and Close. The first error stops the sequence and is returned.
Error run(const std::string& basePath, const std::string& targetPath, const std::string& patchPath) {
  auto base = Mapping::Open(basePath);
  if (!base) return base.error();
  auto target = Mapping::Open(targetPath);
  if (!target) return target.error();
  auto out = morrow::dbcpatch::File::Create(patchPath, 0644);
  if (!out) return out.error();
  morrow::patchwriter::PatchWriter w(*out);
  if (auto err = w.header(morrow::patchwriter::headerFor(base->view(), target->view()))) return err;
  if (auto err = morrow::patchwriter::diff(base->view(), target->view(), w)) return err;
  if (auto err = w.finish()) return err;
  if (auto err = out->Sync()) return err;
  return out->Close();
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 for any error from run and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: morrow-make-patch BASE TARGET PATCH\n", stderr);
    return 2;
  }
  if (auto err = run(argv[1], argv[2], argv[3])) {
    fmt::print(stderr, "morrow-make-patch: {}\n", err);
    return 1;
  }
  return 0;
}
