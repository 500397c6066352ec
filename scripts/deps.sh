# Debian packages the build and the tests need, and the one function that
# installs the missing ones. Sourced by scripts/run.sh and scripts/test.sh.

# Building the companion.
BUILD_PACKAGES="cmake ninja-build g++ pkg-config ccache libboost1.81-dev libnghttp2-dev
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev nlohmann-json3-dev libfmt-dev ca-certificates
  dpkg-dev make"

# Running every test: GoogleTest, the real peers (gRPC, protobuf, nghttp2's
# tools, curl, Chromium with node for the page tests), clang for the fuzz
# targets, and what builds and checks the Debian package (help2man for the
# man page, dpkg-dev and file for dpkg-shlibdeps, lintian).
TEST_PACKAGES="libgtest-dev libgmock-dev protobuf-compiler libprotobuf-dev libgrpc++-dev
  protobuf-compiler-grpc nghttp2-client nghttp2-server nghttp2-proxy curl clang-16
  libclang-rt-16-dev nodejs chromium help2man dpkg-dev file lintian"
# A node that carries its own npm (as some builds of nodejs do) conflicts with
# Debian's npm package: ask for that only when there is no npm at all.
command -v npm >/dev/null 2>&1 || TEST_PACKAGES="$TEST_PACKAGES npm"

# The Windows build: the mingw-w64 cross compiler (posix threads), Debian's
# mingw zlib, dpkg-dev for `apt-get source` of the libraries that
# scripts/windows-deps.sh builds for Windows, Wine to run the .exe and its
# tests, and Xvfb for the window's tests.
WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev dpkg-dev
  make perl wine wine64 xvfb xauth"

# The development realm (scripts/run.sh): morrow-devrealm serves the login
# service over gRPC and publishes with the stand-in client beside it.
DEVREALM_PACKAGES="protobuf-compiler libprotobuf-dev libgrpc++-dev protobuf-compiler-grpc"

# The benchmarks' peers, run by hand (never by CI): xdelta3 for the patch
# benches, bsdiff and GNU time (peak memory) for bench/publish.
BENCH_PACKAGES="xdelta3 bsdiff time"

# ensure_packages PKG...: installs what is missing (as root), or prints the
# exact apt-get line and fails.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing Debian packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

# use_own_curl: builds (once; it is cached outside the checkout) the static
# HTTP-only libcurl the companion links, and exports its folder for CMake.
# Without the Debian source archive it falls back to Debian's libcurl.
use_own_curl() {
  local root
  if root=$("$(dirname "${BASH_SOURCE[0]}")/build-curl.sh"); then
    export MORROW_CURL_ROOT="$root"
  else
    echo "the companion's own libcurl could not be built; linking Debian's" >&2
    export MORROW_CURL_ROOT=
  fi
}

# ccache: paths relative to the checkout, so a fresh clone elsewhere reuses
# what an earlier build compiled.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
