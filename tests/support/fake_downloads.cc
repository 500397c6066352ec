/*
 * Wires a ManifestKey to a FakeSite: Publish signs a document and registers it with its signature
 * at the two fixed paths, and ServeFile registers patch bytes as binary replies.
 */
#include "support/fake_downloads.h"

#include <stdexcept>

namespace morrow::testsupport {

ManifestKey::ManifestKey() : ManifestKey(publish::RealmKey::Generate()) {}

ManifestKey ManifestKey::Load(const std::string& pemFile) {
  auto key = publish::RealmKey::Load(pemFile);
  if (!key) throw std::runtime_error(key.error().Text());
  return ManifestKey(std::move(*key));
}

// public_ is declared after key_, so it is read from the key already moved in.
ManifestKey::ManifestKey(publish::RealmKey key) : key_(std::move(key)), public_(key_.PublicKey()) {}

std::string ManifestKey::Sign(std::string_view document) const { return key_.Sign(document); }

void FakeDownloads::Publish(std::string_view document) {
  PublishSigned(std::string(document), key_.Sign(document));
}

void FakeDownloads::PublishSigned(std::string document, std::string signature) {
  http_.Serve("GET", std::string(kManifestPath),
              Reply::Text(std::move(document), "application/json"));
  http_.Serve("GET", std::string(kSignaturePath), Reply::Text(std::move(signature)));
}

std::string FakeDownloads::ServeFile(std::string path, std::string bytes) {
  // The URL is taken before path is moved into Serve.
  std::string url = http_.url(path);
  http_.Serve("GET", std::move(path), File(std::move(bytes)));
  return url;
}

Reply FakeDownloads::File(std::string bytes) {
  return Reply::Text(std::move(bytes), "application/octet-stream");
}

}  // namespace morrow::testsupport
