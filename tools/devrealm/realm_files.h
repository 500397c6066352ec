// The development realm's folders, made on its first start:
//
//   DATA/realm.key              the development-only manifest signing key
//   DATA/stock/DesignDataCache.dbc   a generated stock design-cache file
//   DATA/content/v1.dbc         content version "dev 1", made from the stock
//   DATA/downloads/             what the site serves under "/downloads/":
//       manifest.json, manifest.json.sig, patches/v1.patch,
//       companion/README.txt (the release the manifest names)
//   GAME/Game/ORU/Binaries/Win64/ORUClient-Win64-Shipping.exe
//                               the stand-in client, and its settings
//                               standin-client.conf beside it
//   GAME/<content folder>/DesignDataCache.dbc   the stock file in place
//
// Later starts keep what is there (a newer published version included) and
// only refresh the stand-in client from its build.
#pragma once

#include <string>

#include "core/error.h"
#include "devrealm/site.h"

namespace morrow::devrealm {

inline constexpr std::string_view kStockName = "DesignDataCache.dbc";
inline constexpr std::string_view kContentName = "0_OruMorrow.dbc";

struct RealmFiles {
  std::string data, game;
  std::string standin;  // the built stand-in client
  int stockMiB = 16;

  std::string key() const { return data + "/realm.key"; }
  std::string downloads() const { return data + "/downloads"; }
  // The stand-in writes how its run went here, and stays running until the
  // stop file exists.
  std::string standinReport() const { return data + "/standin-report.txt"; }
  std::string standinStop() const { return data + "/standin-stop"; }
};

// Makes whatever of the above is missing, publishing content version "dev 1"
// with the publisher's own code.
core::Error prepareRealm(const RealmFiles& f, const LogFn& log);

}  // namespace morrow::devrealm
