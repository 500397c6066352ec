#!/usr/bin/env bash
# The Windows executable end to end under Wine: a first launch serves its
# page (answered to a curl from Linux), a second launch prints the running
# page's address and ends with 0, and the page's quit ends the first one and
# removes "instance.url".
#
#   windows_e2e.sh path/to/morrow-companion.exe
# WINEPREFIX names the Wine prefix to use (the build folder's own).
set -uo pipefail
exe=$1
: "${WINEPREFIX:?set WINEPREFIX}"
export WINEDEBUG=${WINEDEBUG:--all}

fail() { echo "FAIL: $*" >&2; [ -n "${first:-}" ] && kill "$first" 2>/dev/null; exit 1; }

dir="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/MorrowCompanion"
rm -rf "$dir"
url_file="$dir/instance.url"

wine "$exe" -no-browser >"$WINEPREFIX/first.out" 2>"$WINEPREFIX/first.err" &
first=$!
for _ in $(seq 1 120); do
  [ -s "$url_file" ] && break
  kill -0 "$first" 2>/dev/null || fail "the first launch ended early: $(cat "$WINEPREFIX/first.err")"
  sleep 0.5
done
[ -s "$url_file" ] || fail "no instance.url after 60 s"
url=$(tr -d '\r\n' <"$url_file")
key=${url#*k=}
origin=${url%%/\?*}
echo "page: $url"

code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$url")
[ "$code" = 200 ] || fail "the page answered $code with its key"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$origin/")
[ "$code" = 403 ] || fail "the page answered $code without its key"

second=$(timeout 60 wine "$exe" -no-browser 2>"$WINEPREFIX/second.err")
rc=$?
[ "$rc" = 0 ] || fail "the second launch ended with $rc: $(cat "$WINEPREFIX/second.err")"
[ "$(printf '%s' "$second" | tr -d '\r\n')" = "$url" ] || fail "the second launch printed \"$second\", not $url"
kill -0 "$first" 2>/dev/null || fail "the first launch ended with the second"

code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST -H "X-Companion-Key: $key" "$origin/api/quit")
[ "$code" = 200 ] || fail "quit answered $code"
for _ in $(seq 1 60); do
  kill -0 "$first" 2>/dev/null || break
  sleep 0.5
done
kill -0 "$first" 2>/dev/null && fail "still running 30 s after quit"
wait "$first"
rc=$?
[ "$rc" = 0 ] || fail "the first launch ended with $rc after quit"
[ -e "$url_file" ] && fail "instance.url was left behind"
first=
echo "1 passed, 0 failed"
