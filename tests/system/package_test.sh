#!/usr/bin/env bash
# Builds the Debian package with CPack, unpacks it, validates its desktop entry
# and AppStream metainfo, checks its dependencies and icons, and starts the
# unpacked program from the unpacked tree alone.
set -euo pipefail
build="$1"
work="$(mktemp -d /tmp/pexal-package.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/pexal_*_amd64.deb)"
echo "package: $(basename "$deb")"
echo "--- files"
dpkg-deb -c "$deb" | awk '{print $6}'
echo "--- control"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends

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

# The program finds its private libraries through its run path only.
unset LD_LIBRARY_PATH
if ldd "$root/usr/bin/Pexal" | grep -q 'not found'; then ldd "$root/usr/bin/Pexal"; fail "unresolved libraries"; fi
app_lib="$(ldd "$root/usr/bin/Pexal" | awk '$1 == "libApp.so" {print $3}')"
[ "$(realpath "$app_lib")" = "$(realpath "$root/usr/lib/pexal/libApp.so")" ] || fail "libApp.so not taken from the package: $app_lib"

home="$work/home"
mkdir -p "$home/runtime"
chmod 700 "$home/runtime"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home/runtime" "$root/usr/bin/Pexal" 2>"$work/run.log" &
pids+=($!)
for _ in $(seq 1 120); do
  grep -q 'Home page initialized for' "$work/run.log" && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/run.log"; fail "the unpacked program ended"; }
  sleep 0.5
done
grep -q 'Home page initialized for' "$work/run.log" || { cat "$work/run.log"; fail "the unpacked program did not reach its home page"; }
echo "the unpacked program started and reached its home page"
