#!/usr/bin/env bash
# Unpacks the Debian package CPack made, validates its desktop entry and
# AppStream metainfo, checks its version, dependencies, icons and packaged
# address, and starts the unpacked program from the unpacked tree. Then
# installs it with apt-get as users do, starts the installed Pexal, opens a
# pexal:// link through xdg-open and removes the package again, leaving
# nothing behind.
#   package_test.sh PACKAGE_DIR PACKAGED_ENV TEST_PORT TEST_APP_DIR DEMO_SERVER PROJECT_VERSION
set -euo pipefail
package_dir="$1" packaged_env="$2" test_port="$3" test_app_dir="$4" demo_server="$5" project_version="$6"
work="$(mktemp -d /tmp/pexal-package.XXXXXX)"
pids=()
installed=0
sudo_cmd=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq -o DPkg::Lock::Timeout=300 pexal >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb="$(ls "$package_dir"/pexal_*_amd64.deb)"
echo "package: $(basename "$deb")"
echo "--- files"
dpkg-deb -c "$deb" | awk '{print $6}'
echo "--- control"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends

# The version is the project's, here as in the about dialog (checked below
# through the installed program's own start-up line).
version="$(dpkg-deb -f "$deb" Version)"
[ "$version" = "$project_version" ] || fail "the package's version is $version, the project's $project_version"
[ "$(basename "$deb")" = "pexal_${version}_amd64.deb" ] || fail "the package file is named $(basename "$deb")"

depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libqt6webenginecore6 libqt6webenginewidgets6 libqt6widgets6 libqcoro6core0 libqt6keychain1 qt6-qpa-plugins; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/Pexal usr/lib/pexal/libApp.so usr/lib/pexal/libPexalRuntime.so \
         usr/share/applications/pexal.desktop usr/share/metainfo/ir.pexal.desktop.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/pexal.svg; do
  [ -e "$root/$f" ] || fail "missing $f"
done
for s in 16 24 32 48 64 128 256 512; do
  f="$root/usr/share/icons/hicolor/${s}x${s}/apps/pexal.png"
  [ -e "$f" ] || fail "missing ${s}x${s} icon"
  [ "$(identify -format '%wx%h' "$f")" = "${s}x${s}" ] || fail "${s}x${s} icon has the wrong size"
done
# Nothing of the build tree or the tests goes into the package.
if dpkg-deb -c "$deb" | grep -Eq 'tests/|loopback|demo'; then fail "test or demo files in the package"; fi

desktop-file-validate "$root/usr/share/applications/pexal.desktop"
grep -qx 'MimeType=x-scheme-handler/pexal;' "$root/usr/share/applications/pexal.desktop" || fail "no pexal scheme"
grep -qx 'Exec=Pexal %u' "$root/usr/share/applications/pexal.desktop" || fail "Exec does not take the link"
grep -qx 'Exec=Pexal --downloads' "$root/usr/share/applications/pexal.desktop" || fail "no downloads action"
appstreamcli validate --no-net "$root/usr/share/metainfo/ir.pexal.desktop.metainfo.xml"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/ir.pexal.desktop.metainfo.xml" ||
  fail "the metainfo's release is not $version"

# A package's own .env: the address its libApp.so opens, as the build chose it
# (the production address unless PEXAL_DEMO or PEXAL_ENV_FILE said otherwise).
expected="$(grep -m1 '^API_SERVICE_URL=' "$packaged_env")"
packaged="$(strings "$root/usr/lib/pexal/libApp.so" | grep -m1 -o 'API_SERVICE_URL=.*' || true)"
echo "packaged .env: $packaged"
[ "$packaged" = "$expected" ] || fail "the package's .env reads '$packaged', the build chose '$expected'"

# The program finds its private libraries through its run path only.
unset LD_LIBRARY_PATH
if ldd "$root/usr/bin/Pexal" | grep -q 'not found'; then ldd "$root/usr/bin/Pexal"; fail "unresolved libraries"; fi
app_lib="$(ldd "$root/usr/bin/Pexal" | awk '$1 == "libApp.so" {print $3}')"
[ "$(realpath "$app_lib")" = "$(realpath "$root/usr/lib/pexal/libApp.so")" ] || fail "libApp.so not taken from the package: $app_lib"

# Every start below opens the loopback server of the system tests: the test
# build of libApp.so that names it comes first on the library path (the
# program's run path is searched after it). No test reaches the real address.
app_url="http://127.0.0.1:$test_port"
"$demo_server" --port "$test_port" --push-port 0 --push-dir "$work/push" >"$work/server.log" 2>&1 &
pids+=($!)

# Starts a Pexal with its own home; the log goes to $work/$2.log.
start_pexal() {
  local home="$work/home-$2"
  mkdir -p "$home/runtime"
  chmod 700 "$home/runtime"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$home/runtime" LD_LIBRARY_PATH="$test_app_dir" "$1" 2>"$work/$2.log" &
  pids+=($!)
}
# Waits until the log $1 holds the line $2; the process $3 must keep running.
wait_for_line() {
  for _ in $(seq 1 120); do
    grep -qF "$2" "$work/$1.log" && return 0
    kill -0 "$3" 2>/dev/null || { cat "$work/$1.log"; fail "$1: the program ended"; }
    sleep 0.5
  done
  cat "$work/$1.log"
  fail "$1: no line '$2'"
}

start_pexal "$root/usr/bin/Pexal" unpacked
wait_for_line unpacked "Home page initialized for $app_url" "${pids[-1]}"
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
echo "the unpacked program started and reached its home page"

# Installed as users install it, from the file with apt. Only where this test
# may change the system (root or sudo without a password) and no Pexal is
# installed already: a user's own installation is never touched. One package
# test at a time per machine installs.
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || { echo "SKIP: installing the package needs root or sudo without a password"; exit 77; }
  sudo_cmd=(sudo -n)
fi
exec 9>/tmp/pexal-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' pexal 2>/dev/null | grep -q "install ok installed"; then
  echo "SKIP: a pexal package is installed on this machine already; it is left alone"
  exit 77
fi
installed=1
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt-install.log" 2>&1 || { cat "$work/apt-install.log"; fail "apt-get install"; }
dpkg -L pexal | sort >"$work/files"
for f in /usr/bin/Pexal /usr/lib/pexal/libApp.so /usr/share/applications/pexal.desktop; do
  grep -qx "$f" "$work/files" || fail "dpkg -L pexal does not list $f"
done
# The desktop database, updated by the package's trigger, names the handler.
[ "$(xdg-mime query default x-scheme-handler/pexal)" = pexal.desktop ] ||
  fail "x-scheme-handler/pexal resolves to '$(xdg-mime query default x-scheme-handler/pexal)'"

start_pexal /usr/bin/Pexal installed
installed_pid="${pids[-1]}"
wait_for_line installed "Home page initialized for $app_url" "$installed_pid"
grep -qF "Installed package version is $version+" "$work/installed.log" ||
  fail "the installed program does not report version $version"
# A link opened the desktop's way: xdg-open starts Pexal through the desktop
# entry, and that second Pexal hands the link to the running one.
encoded="$(printf '%s' "$app_url/courses/9" | sed 's/%/%25/g; s/:/%3A/g; s,/,%2F,g')"
HOME="$work/home-installed" XDG_CONFIG_HOME="$work/home-installed/.config" \
  XDG_DATA_HOME="$work/home-installed/.local/share" XDG_CACHE_HOME="$work/home-installed/.cache" \
  XDG_RUNTIME_DIR="$work/home-installed/runtime" LD_LIBRARY_PATH="$test_app_dir" \
  timeout 60 xdg-open "pexal://app/$encoded" || fail "xdg-open pexal://app/$encoded"
wait_for_line installed "WebView main navigation started: $app_url/courses/9." "$installed_pid"
kill "$installed_pid"
wait "$installed_pid" 2>/dev/null || true
echo "the installed program opened a pexal:// link given to xdg-open"

DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq -o DPkg::Lock::Timeout=300 pexal \
  >"$work/apt-purge.log" 2>&1 || { cat "$work/apt-purge.log"; fail "apt-get purge"; }
installed=0
# Nothing of the package is left: every file is gone, and a directory stays
# only where another package owns it.
while read -r f; do
  [ -e "$f" ] || continue
  [ -d "$f" ] && dpkg-query -S "$f" >/dev/null 2>&1 && continue
  fail "left behind after removal: $f"
done <"$work/files"
[ -z "$(xdg-mime query default x-scheme-handler/pexal)" ] || fail "x-scheme-handler/pexal still resolves after removal"
echo "installed with apt-get, opened a link through xdg-open, removed without a trace ($(wc -l <"$work/files") paths)"
