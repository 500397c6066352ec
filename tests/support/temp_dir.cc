#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <stdexcept>

namespace morrow::testsupport {

TempDir::TempDir() {
  // A new folder of a random name, made exclusively (create_directory is
  // false when the name exists), on every system.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "morrow-test-";
    for (int i = 0; i < 12; ++i) name += "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
    std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
    if (std::filesystem::create_directory(dir)) {
      // Forward slashes: the paths tests build with operator/ read alike
      // on every system.
      path_ = dir.generic_string();
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

void TempDir::Write(std::string_view rel, std::string_view data) const {
  std::filesystem::path p = *this / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string TempDir::Read(std::string_view rel) const {
  std::ifstream in(*this / rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDir::Exists(std::string_view rel) const {
  return std::filesystem::exists(*this / rel);
}

}  // namespace morrow::testsupport
