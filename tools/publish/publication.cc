/*
 * Assembles and signs a content manifest from the stock, target, patch and companion files, then
 * writes the manifest and its signature side by side and reads the pair back. publishManifest
 * first checks that neither output exists, the key loads, every input is described, stock and
 * target differ, and the patch header matches both. It then fills, validates, marshals and signs
 * the manifest and confirms the signature opens. Only after all that does it create the folder and
 * write. verifyPublished reads the two files under size caps and opens them with a base64 public
 * key.
 */
#include "publish/publication.h"

#include <chrono>
#include <filesystem>

#include "core/path.h"
#include "core/text.h"
#include "dbcpatch/file.h"
#include "dbcpatch/patch.h"
#include "platform/file.h"
#include "publish/inputs.h"
#include "publish/output.h"
#include "publish/realm_key.h"

namespace morrow::publish {

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kSignatureName = "manifest.json.sig";
constexpr std::string_view kNoOverwrite = "publish into a new folder or remove the old pair first";

std::string baseNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Reads a file of at most `limit` bytes.
core::Result<std::string> readSmall(const std::string& path, int64_t limit) {
  auto info = platform::fileInfo(path);
  if (!info) return core::Fail(info.error());
  // The size is checked before reading, so an oversized file is refused without being loaded.
  if (info->size > limit) return core::Fail(core::Errorf("{} is {} bytes, more than {}", path, info->size, limit));
  return platform::readFile(path);
}

core::Error checkPatch(const InputFile& patch, const InputFile& stock, const InputFile& target) {
  auto f = dbcpatch::File::Open(patch.path);
  if (!f) return f.error();
  auto h = dbcpatch::ReadHeader(*f);
  if (!h) return core::Errorf("the patch {} does not read: {}", patch.path, h.error());
  // The header's raw digests are hex-encoded to compare with describeInput's hex strings; base and
  // target digests and sizes must all four match.
  if (core::Hex({h->BaseSHA256.data(), h->BaseSHA256.size()}) != stock.sha256 || h->BaseSize != stock.size ||
      core::Hex({h->TargetSHA256.data(), h->TargetSHA256.size()}) != target.sha256 || h->TargetSize != target.size) {
    return core::Errorf("the patch {} does not turn the stock file {} into the target {}", patch.path, stock.path,
                        target.path);
  }
  return {};
}

updates::Timestamp now() {
  // Whole seconds since the system clock's epoch; duration_cast truncates any fraction.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  updates::Timestamp t;
  t.seconds = s.count();
  return t;
}

}  // namespace

core::Result<updates::Manifest> publishManifest(const PublicationInput& in) {
  std::string manifestPath = core::joinPath(in.outDir, kManifestName);
  std::string signaturePath = core::joinPath(in.outDir, kSignatureName);
  if (auto err = refuseExisting(manifestPath, kNoOverwrite)) return core::Fail(err);
  if (auto err = refuseExisting(signaturePath, kNoOverwrite)) return core::Fail(err);
  auto key = RealmKey::Load(in.keyPath);
  if (!key) return core::Fail(key.error());
  auto stock = describeInput("stock", in.stockPath);
  if (!stock) return core::Fail(stock.error());
  auto target = describeInput("target", in.targetPath);
  if (!target) return core::Fail(target.error());
  if (stock->sha256 == target->sha256 && stock->size == target->size) {
    return core::Fail(core::Errorf("the target {} is identical to the stock file {}; there is nothing to publish",
                                   in.targetPath, in.stockPath));
  }
  auto patch = describeInput("patch", in.patchPath);
  if (!patch) return core::Fail(patch.error());
  if (auto err = checkPatch(*patch, *stock, *target)) return core::Fail(err);
  auto companion = describeInput("companion release", in.companionPath);
  if (!companion) return core::Fail(companion.error());

  updates::Manifest m;
  m.Schema = updates::kSchema;
  m.Published = now();
  m.Companion = {in.companionVersion, in.companionURL, companion->sha256, companion->size};
  m.Content.Version = in.contentVersion;
  // An empty fileName or baseName falls back to the last path component; for example, targetPath
  // /tmp/out/Data.bin gives Data.bin.
  m.Content.FileName = in.fileName.empty() ? baseNameOf(in.targetPath) : in.fileName;
  m.Content.Dir = in.contentDir;
  m.Content.Base = {in.baseName.empty() ? baseNameOf(in.stockPath) : in.baseName, stock->sha256, stock->size};
  m.Content.Target = {target->sha256, target->size};
  m.Content.Patch = {in.patchURL, patch->sha256, patch->size};
  if (auto err = m.Validate()) return core::Fail(core::Errorf("the manifest would not be valid: {}", err));
  auto doc = m.Marshal();
  if (!doc) return core::Fail(doc.error());
  std::string sig = key->Sign(*doc);
  // A round trip through the same opener verifyPublished uses, run before anything is written, so
  // a pair that would not open never reaches disk.
  if (auto err = updates::Open(*updates::ParsePublicKey(key->PublicKey()), *doc, sig); !err) {
    return core::Fail(core::Errorf("the signed manifest does not read back: {}", err.error()));
  }

  if (auto err = platform::makeDirs(in.outDir, 0755)) return core::Fail(err);
  // The manifest is written first; if the signature write then fails, the manifest is removed so
  // no half pair stays.
  if (auto err = writeNewFile(manifestPath, *doc, 0644, kNoOverwrite)) return core::Fail(err);
  if (auto err = writeNewFile(signaturePath, sig, 0644, kNoOverwrite)) {
    (void)platform::remove(manifestPath);
    return core::Fail(err);
  }
  // Reads back from disk what was just written; on failure both files are removed.
  if (auto back = verifyPublished(in.outDir, key->PublicKey()); !back) {
    (void)platform::remove(signaturePath);
    (void)platform::remove(manifestPath);
    return core::Fail(core::Errorf("the published pair does not read back: {}", back.error()));
  }
  return m;
}

core::Result<updates::Manifest> verifyPublished(const std::string& dir, const std::string& publicKey) {
  auto key = updates::ParsePublicKey(publicKey);
  if (!key) return core::Fail(core::Errorf("the key {}: {}", core::Quote(publicKey), key.error()));
  auto doc = readSmall(core::joinPath(dir, kManifestName), updates::kMaxManifestSize);
  if (!doc) return core::Fail(doc.error());
  // Capped at 1024 bytes; Sign produces 88 base64 characters plus a line feed.
  auto sig = readSmall(core::joinPath(dir, kSignatureName), 1024);
  if (!sig) return core::Fail(sig.error());
  return updates::Open(*key, *doc, *sig);
}

}  // namespace morrow::publish
