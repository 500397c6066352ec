#include "devrealm/realm_files.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/file.h"
#include "publish/patch_file.h"
#include "publish/publication.h"
#include "publish/realm_key.h"

namespace morrow::devrealm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClientExe = "Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe";

// Any failure of fileInfo counts as missing, and the caller then tries to create the file.
bool exists(const std::string& path) { return platform::fileInfo(path).has_value(); }

// Rows of design data: deterministic, so every first start makes the same
// stock file.
std::string row(uint64_t i, std::string_view name, uint64_t price) {
  // Fixed-width fields keep the rows similar in length. For i = 5 the row starts "row 0000005 |
  // name=Item 5 | level=  6" and its price is 5 * 7919 % 100000 = 39595. Levels run from 1 to 60.
  return fmt::format("row {:07d} | name={} {} | level={:3d} | price={:8d} | flags={:08x}\n", i, name, i % 997,
                     i % 60 + 1, price, static_cast<uint32_t>(i * 2654435761u));
}

std::string stockBytes(int mib) {
  std::string s;
  // Converts MiB to bytes with a shift; 16 MiB gives 16777216 bytes.
  const size_t size = static_cast<size_t>(mib) << 20;
  s.reserve(size + 128);
  // Whole rows are appended until the size is reached, so the result overshoots by less than one
  // row; the 128 spare reserved bytes leave room for that last row. With mib of 0 the result is
  // empty.
  for (uint64_t i = 0; s.size() < size; i++) s += row(i, "Item", (i * 7919) % 100000);
  return s;
}

// Version 1: prices changed, Morrow's own rows added, a stretch removed.
std::string firstContent(const std::string& stock) {
  std::string out;
  // Reserves a sixteenth extra for the added relic rows.
  out.reserve(stock.size() + stock.size() / 16);
  size_t pos = 0;
  for (uint64_t i = 0; pos < stock.size(); i++) {
    size_t end = stock.find('\n', pos);
    end = end == std::string::npos ? stock.size() : end + 1;
    if (i % 5000 < 20 && i % 5000 >= 10) {  // removed
    } else if (i % 97 == 0) {
      out += row(i, "Item", (i * 31) % 100000);
    } else {
      out.append(stock, pos, end - pos);
    }
    // After every thousandth line (999, 1999, ...) a relic row is inserted with the same index.
    if (i % 1000 == 999) out += row(i, "Morrow relic", 4242);
    pos = end;
  }
  return out;
}

// make runs only when the file is missing. The write is atomic, so an interrupted start leaves no
// partial file that would later count as present.
core::Error writeIfMissing(const std::string& path, const std::function<std::string()>& make) {
  if (exists(path)) return {};
  return platform::writeFileAtomic(path, make());
}

// Overwrites an existing target and then sets its permissions; an error from either step is
// reported.
core::Error copyFile(const std::string& from, const std::string& to, fs::perms perms) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, perms, ec);
  if (ec) return core::Errorf("copying {} to {}: {}", from, to, ec.message());
  return {};
}

}  // namespace

core::Error prepareRealm(const RealmFiles& f, const LogFn& log) {
  for (const auto& dir : {f.data + "/stock", f.data + "/content", f.downloads() + "/patches",
                          f.downloads() + "/companion", f.game}) {
    // Directories are created up front, so the writes below can assume their parents exist.
    if (auto err = platform::makeDirs(dir, 0755)) return err;
  }
  if (!exists(f.key())) {
    // The key pair is generated only when no key file exists, so one key signs every later
    // publication.
    if (auto err = publish::RealmKey::Generate().WriteNew(f.key())) return err;
    log("made the development key pair " + f.key());
  }
  std::string stock = f.data + "/stock/" + std::string(kStockName);
  std::string v1 = f.data + "/content/v1.dbc";
  if (!exists(stock)) log(fmt::format("making a stock design-cache file of {} MiB", f.stockMiB));
  if (auto err = writeIfMissing(stock, [&] { return stockBytes(f.stockMiB); })) return err;
  if (auto err = writeIfMissing(v1, [&] {
        auto s = platform::readFile(stock);
        return s ? firstContent(*s) : std::string();
      })) {
    return err;
  }
  if (auto err = writeIfMissing(f.downloads() + "/companion/README.txt", [] {
        return std::string(
            "The development realm publishes no companion release: run the companion built from your "
            "checkout (scripts/run.sh).\n");
      })) {
    return err;
  }

  // An existing manifest skips the whole publication, which keeps a newer version published since.
  // A patch already on disk is reused.
  if (!exists(f.downloads() + "/manifest.json")) {
    std::string patch = f.downloads() + "/patches/v1.patch";
    if (!exists(patch)) {
      if (auto err = publish::makePatchFile(stock, v1, patch)) return err;
    }
    publish::PublicationInput in;
    in.keyPath = f.key();
    in.contentVersion = "dev 1";
    in.stockPath = stock;
    in.targetPath = v1;
    in.patchPath = patch;
    // The URLs are relative to the downloads folder, which the site serves under "/downloads/".
    in.patchURL = "patches/v1.patch";
    in.fileName = std::string(kContentName);
    in.companionVersion = "0.0.0";
    in.companionURL = "companion/README.txt";
    in.companionPath = f.downloads() + "/companion/README.txt";
    in.outDir = f.downloads();
    auto m = publish::publishManifest(in);
    if (!m) return m.error();
    log("published content version \"dev 1\"");
  }

  // The game folder: the stock file where the manifest says, and the
  // stand-in client as the game's executable, fresh from its build.
  std::string contentDir = f.game + "/" + std::string(publish::kDefaultContentDir);
  std::string exe = f.game + "/" + std::string(kClientExe);
  for (const auto& dir : {contentDir, exe.substr(0, exe.rfind('/'))}) {
    if (auto err = platform::makeDirs(dir, 0755)) return err;
  }
  // The stock copy is made only once and is readable by all but writable by the owner only.
  if (!exists(contentDir + "/" + std::string(kStockName))) {
    if (auto err = copyFile(stock, contentDir + "/" + std::string(kStockName),
                            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read)) {
      return err;
    }
  }
  // The client is overwritten on every start, so the game folder always has the current build, and
  // it stays executable for everyone.
  if (auto err = copyFile(f.standin, exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec)) {
    return err;
  }
  std::string conf = fmt::format("report={}\nstay={}\n", f.standinReport(), f.standinStop());
  return platform::writeFileAtomic(exe.substr(0, exe.rfind('/')) + "/standin-client.conf", conf);
}

}  // namespace morrow::devrealm
