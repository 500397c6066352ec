# Fetches Debian's own source packages, with Debian's patches, for the
# libraries the companion builds itself (scripts/build-curl.sh,
# scripts/windows-deps.sh). Source this file; it needs no root.
#
# apt reads a configuration of its own under
# ${XDG_CACHE_HOME:-~/.cache}/morrow-deps/apt: deb-src lines for the Debian
# archives this machine installs from (the same URIs and suites), so the
# system's lists are left alone.
#
#   debian_source_versions PKG
#       the versions of binary package PKG that the system's lists know,
#       newest first, read without the network (a binary package's version
#       is its source's).
#   debian_source SRC "VERSION..." DIR [SKIP...]
#       unpacks the first of the versions that downloads (any version when
#       the list is empty) into DIR/SRC, with the patches of Debian's series
#       applied except those named SKIP, and prints the version it took.
#       The newest version is not always downloadable (a security suite may
#       lack its sources for a while), hence the list.

debian_source_versions() {
  apt-cache madison "$1" 2>/dev/null | awk -F' [|] ' '{ print $2 }' | sort -V -r -u | tr '\n' ' '
}

_debian_source_apt=${XDG_CACHE_HOME:-$HOME/.cache}/morrow-deps/apt
_debian_source_opts=(-o "Dir::Etc::SourceList=$_debian_source_apt/sources.list" -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$_debian_source_apt/lists" -o "Dir::Cache::archives=$_debian_source_apt/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1")
_debian_source_ready=

# The deb-src lines: the machine's Debian archives (deb822 stanzas signed by
# Debian's key, and one-line entries), or Debian's own servers for this
# release when none is configured.
_debian_source_list() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk -v RS= '/debian-archive-keyring/ {
      uris = suites = comps = ""
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^URIs:/) uris = substr(lines[i], 6)
        if (lines[i] ~ /^Suites:/) suites = substr(lines[i], 8)
        if (lines[i] ~ /^Components:/) comps = substr(lines[i], 12)
      }
      nu = split(uris, u, " "); ns = split(suites, s, " ")
      for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) print "deb-src " u[a] " " s[b] " " comps
    }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    grep -E '^deb +(\[[^]]*\] +)?https?://[^ ]*debian' "$f" | sed 's/^deb /deb-src /' || true
  done
}

_debian_source_update() {
  [ -n "$_debian_source_ready" ] && return 0
  mkdir -p "$_debian_source_apt/lists/partial" "$_debian_source_apt/archives/partial"
  local list
  list=$(_debian_source_list | sort -u)
  if [ -z "$list" ]; then
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    list="deb-src http://deb.debian.org/debian $codename main
deb-src http://deb.debian.org/debian $codename-updates main
deb-src http://deb.debian.org/debian-security $codename-security main"
  fi
  printf '%s\n' "$list" >"$_debian_source_apt/sources.list"
  echo "reading Debian's source package lists" >&2
  apt-get "${_debian_source_opts[@]}" -qq update >&2
  _debian_source_ready=1
}

debian_source() {
  local src=$1 versions=$2 dir=$3
  shift 3
  _debian_source_update || return 1
  local work v spec taken=
  work=$(mktemp -d "$dir/fetch.XXXXXX")
  # "newest" stands for no version at all: apt then takes the newest.
  for v in ${versions:-newest}; do
    spec=$src
    [ "$v" = newest ] || spec="$src=$v"
    if (cd "$work" && apt-get "${_debian_source_opts[@]}" -qq source --download-only "$spec" >&2); then
      taken=$v
      break
    fi
  done
  if [ -z "$taken" ]; then
    echo "no source of $src could be fetched (tried: ${versions:-the newest})" >&2
    rm -rf "$work"
    return 1
  fi
  rm -rf "${dir:?}/$src"
  # apt checked the files against Debian's signed index; dpkg-source's own
  # signature check has no keyring here and only warns, so its words are
  # shown only when it fails.
  if ! dpkg-source --skip-patches -x "$work"/*.dsc "$dir/$src" >"$work/unpack.log" 2>&1; then
    cat "$work/unpack.log" >&2
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
  # Debian's series in order, less the skipped ones (curl's last two patches
  # turn the tree into its GnuTLS and NSS flavours).
  local series=$dir/$src/debian/patches/series p skip
  if [ -f "$series" ]; then
    while read -r p _; do
      case $p in '' | '#'*) continue ;; esac
      for skip in "$@"; do [ "$p" = "$skip" ] && continue 2; done
      patch -d "$dir/$src" -p1 -s -f <"$dir/$src/debian/patches/$p" >&2 || {
        echo "Debian's patch $p does not apply to $src" >&2
        return 1
      }
    done <"$series"
  fi
  echo "$taken"
}
