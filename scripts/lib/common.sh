# Shared by scripts/run and scripts/test.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${PEXAL_BUILD_DIR:-$here/build}"

# Further configure arguments of the calling script (scripts/test: warnings as errors).
configure_args=()

configure_and_build() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${PEXAL_BUILD_TYPE:-RelWithDebInfo}" \
    "${configure_args[@]}" >/dev/null
  cmake --build "$build" -j"$(nproc)" "$@"
}

# Qt WebEngine's sandbox cannot run as root, and without a GPU (Xvfb, CI)
# Chromium must not try to use one or reach outside hosts on its own.
web_engine_environment() {
  if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  if [ -z "${WAYLAND_DISPLAY:-}" ] && { [ -z "${DISPLAY:-}" ] || [ "${PEXAL_HEADLESS:-0}" = 1 ]; }; then
    export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu --disable-background-networking}"
  fi
}
