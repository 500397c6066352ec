#!/usr/bin/env bash
# Publishes a new content version to the running development realm, as the
# realm's operator would with morrow-publish: a new content file made from
# the last one, its patch from the stock file, and a signed manifest, put in
# place of the served one. The companion finds it at its next update check
# (hourly) or when Play is pressed.
#
#   scripts/publish-update.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD/build/devrealm
data=$root/data
publish=$root/build/tools/publish/morrow-publish
if [ ! -x "$publish" ] || [ ! -f "$data/downloads/manifest.json" ]; then
  echo "there is no development realm yet: start it with scripts/run.sh" >&2
  exit 1
fi

last=$(ls "$data/content" | sed -n 's/^v\([0-9]*\)\.dbc$/\1/p' | sort -n | tail -1)
next=$((last + 1))
new=$data/content/v$next.dbc
stock=$data/stock/DesignDataCache.dbc
rm -f "$new.tmp"
cp "$data/content/v$last.dbc" "$new.tmp"
# A changed row in the middle and a new one at the end.
size=$(stat -c %s "$new.tmp")
printf 'Morrow %04d' "$next" | dd of="$new.tmp" bs=1 seek=$(((next * 7919 * 4096) % (size - 16))) conv=notrunc status=none
printf 'row %07d | name=Morrow update %d | published=%s\n' "$next" "$next" "$(date -u +%FT%TZ)" >> "$new.tmp"
mv "$new.tmp" "$new"

"$publish" diff --base "$stock" --target "$new" -o "$data/downloads/patches/v$next.patch"
stage=$data/staging/v$next
rm -rf "$stage"
"$publish" manifest --key "$data/realm.key" --content-version "dev $next" --stock "$stock" --target "$new" \
  --patch "$data/downloads/patches/v$next.patch" --url "patches/v$next.patch" --file-name 0_OruMorrow.dbc \
  --companion-version 0.0.0 --companion-url companion/README.txt \
  --companion-file "$data/downloads/companion/README.txt" -o "$stage"
"$publish" verify "$stage" --key "$("$publish" pubkey --key "$data/realm.key")"
mv "$stage/manifest.json" "$data/downloads/manifest.json"
mv "$stage/manifest.json.sig" "$data/downloads/manifest.json.sig"
rmdir "$stage"
echo "content version \"dev $next\" is served; press Play in the companion (or wait for its hourly check)"
