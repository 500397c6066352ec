#!/usr/bin/env bash
# Builds the libraries the Windows build links, for x86_64-w64-mingw32 and
# statically, from Debian's own source packages (the same versions the Linux
# build uses), and prints the folder that holds them:
#
#   deps=$(scripts/windows-deps.sh)
#   cmake --preset windows -DMORROW_WINDOWS_DEPS="$deps"
#
# The folder lives outside the clone, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/morrow-windows-deps/<key>, where the key is
# made of the source versions, the cross compiler's version and this script's
# own text: a second run finds it and costs nothing (no network either).
#
# Built here: OpenSSL 3, nghttp2, curl (over both) and GoogleTest. Taken as
# they are: zlib from Debian's mingw package, and the header-only libraries
# (Boost, nlohmann/json, fmt in its header-only mode) from Debian's headers,
# which hold nothing particular to one system.
set -euo pipefail

triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix
jobs=${MORROW_JOBS:-2}
mingw_root=/usr/$triplet

. "$(dirname "$0")/debian-source.sh"
version_of() { dpkg-query -W -f='${Version}' "$1"; }
# The source versions to try, newest first: those the Linux library
# packages have in the system's lists.
openssl_v=$(debian_source_versions libssl-dev)
nghttp2_v=$(debian_source_versions libnghttp2-dev)
curl_v=$(debian_source_versions libcurl4-openssl-dev)

key_text="openssl=$openssl_v nghttp2=$nghttp2_v curl=$curl_v
gtest=$(version_of libgtest-dev) boost=$(version_of libboost1.81-dev)
json=$(version_of nlohmann-json3-dev) fmt=$(version_of libfmt-dev) zlib=$(version_of libz-mingw-w64-dev)
gcc=$($cc -dumpfullversion)
$(sha256sum "$0" | cut -c1-64)"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/morrow-windows-deps
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "windows-deps: $*" >&2; }
log "building into $prefix"
mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Built in place (the installed pkg-config and CMake files name their folder);
# only the .complete mark makes a folder count.
stage=$prefix
rm -rf "$stage"
mkdir -p "$stage/include" "$stage/lib"

mkdir -p "$work/src"
fetch() {  # fetch SRC "VERSION..." [SKIP...]: into $work/src/SRC
  local src=$1 versions=$2 v
  shift 2
  v=$(debian_source "$src" "$versions" "$work/src" "$@") || exit 1
  echo "$src=$v" >>"$work/versions"
  log "$src $v"
}
fetch openssl "$openssl_v"
fetch nghttp2 "$nghttp2_v"
# curl's last two patches make its GnuTLS and NSS flavours.
fetch curl "$curl_v" 90_gnutls.patch 99_nss.patch

# OpenSSL 3.0 has no no-docs: build and install only the libraries and
# their headers (not the openssl program).
(
  cd "$work/src/openssl"
  ./Configure mingw64 no-shared no-module no-tests --prefix="$stage" --libdir=lib \
    CC="$cc" CXX="$cxx" AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres >&2
  make -j"$jobs" build_libs >&2
  make install_dev >&2
)

# nghttp2's clock_gettime check succeeds against mingw's posix threads
# library, whose clock then fails to link statically; Windows' own clock is
# what it should use.
(
  cd "$work/src/nghttp2"
  cmake -S . -B build -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc \
    -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=$triplet-windres -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0 \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" >&2
  cmake --build build -j"$jobs" >&2
  cmake --install build >&2
)

(
  cd "$work/src/curl"
  # Debian's patches touch autotools inputs only for features left out
  # here: the release's generated files are used as they are.
  find . \( -name aclocal.m4 -o -name configure -o -name Makefile.in -o -name curl_config.h.in \) \
    -exec touch {} +
  ./configure --host=$triplet --prefix="$stage" --disable-shared --enable-static \
    --with-openssl="$stage" --with-nghttp2="$stage" --with-zlib="$mingw_root" \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-librtmp \
    --without-libssh2 --without-ngtcp2 --without-nghttp3 --without-gssapi --disable-ldap \
    --disable-ldaps --disable-manual --disable-docs --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --enable-ipv6 \
    CC="$cc" CPPFLAGS="-I$stage/include -DNGHTTP2_STATICLIB" LDFLAGS="-L$stage/lib" \
    LIBS="-lws2_32 -lcrypt32 -lgdi32" >&2
  make -j"$jobs" -C lib >&2
  make -C lib install >&2
  make -C include install >&2
  make install-pkgconfigDATA >&2 || true
)

log "GoogleTest"
cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_GMOCK=ON \
  -DCMAKE_CXX_FLAGS="-Wa,-mbig-obj" >&2
cmake --build "$work/gtest" -j"$jobs" >&2
cmake --install "$work/gtest" >&2

# The header-only libraries, and zlib, by reference to Debian's files.
for h in boost nlohmann fmt; do ln -sfn "/usr/include/$h" "$stage/include/$h"; done
cp "$mingw_root/include/zlib.h" "$mingw_root/include/zconf.h" "$stage/include/"
cp "$mingw_root/lib/libz.a" "$stage/lib/"

{ printf '%s\n' "$key_text"; cat "$work/versions"; } >"$stage/.complete"
log "done"
echo "$prefix"
