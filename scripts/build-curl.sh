#!/usr/bin/env bash
# Builds the companion's own libcurl and prints the folder it is installed in.
#
# Debian's libcurl speaks every protocol curl knows and pulls in some thirty
# shared libraries (LDAP, Kerberos, SSH, RTMP, GnuTLS, IDN, PSL, ...), whose
# loading and start-up code cost the companion more than the rest of its own
# start, and whose pages are most of its resident memory. The companion only
# speaks HTTP and HTTPS, so it links a static libcurl built from Debian's own
# source package with just that: OpenSSL, nghttp2 and zlib, the threaded
# resolver, the system's CA store.
#
# The result is cached outside the checkout, under
# ${XDG_CACHE_HOME:-~/.cache}/morrow-deps/, keyed by the source version and
# this script, so a second run (and a fresh clone) costs nothing. Needs no
# root (scripts/debian-source.sh fetches the source).
#
#   scripts/build-curl.sh      prints the install folder on standard output
set -euo pipefail

script_hash=$(sha256sum "$0" | cut -c1-12)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/morrow-deps
mkdir -p "$cache"

# The version of the library the build machine has: the source that matches it.
version=$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev 2>/dev/null || true)
prefix=$cache/curl-${version:-unknown}-$script_hash
if [ -f "$prefix/lib/libcurl.a" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/curl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/debian-source.sh"
# Debian's patches (its security fixes among them), less the last two, which
# make the GnuTLS and NSS flavours of the library.
debian_source curl "$version" "$work" 90_gnutls.patch 99_nss.patch >/dev/null ||
  debian_source curl "" "$work" 90_gnutls.patch 99_nss.patch >/dev/null
(
  cd "$work/curl"
  # The patches touch autotools inputs only for features left out here: the
  # release's generated files are used as they are.
  find . \( -name aclocal.m4 -o -name configure -o -name Makefile.in -o -name curl_config.h.in \) \
    -exec touch {} +
  ./configure --prefix="$work/out" --disable-shared --enable-static --with-pic \
    --with-openssl --with-nghttp2 --with-zlib --enable-threaded-resolver \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb \
    --disable-kerberos-auth --disable-negotiate-auth --disable-cookies --disable-netrc \
    --without-libssh2 --without-libssh --without-librtmp --without-libpsl --without-libidn2 \
    --without-brotli --without-zstd --without-gssapi --without-libgsasl \
    --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
    >"$work/configure.log" 2>&1 || { tail -40 "$work/configure.log" >&2; exit 1; }
  make -j"$(nproc)" -C lib >/dev/null 2>"$work/make.log" || { tail -40 "$work/make.log" >&2; exit 1; }
  make -C lib install >/dev/null
  make -C include install >/dev/null
) >&2
rm -rf "$prefix"
mv "$work/out" "$prefix"
echo "$prefix"
