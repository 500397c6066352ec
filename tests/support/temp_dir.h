// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <string>
#include <string_view>

namespace morrow::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string operator/(std::string_view rel) const;
  // Writes a file below the folder, creating its parents.
  void Write(std::string_view rel, std::string_view data) const;
  // Reads a file below the folder ("" when missing).
  std::string Read(std::string_view rel) const;
  bool Exists(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace morrow::testsupport
