#!/usr/bin/env bash
# Zorvik Kavlo test command: installs what is missing on a Debian 12 machine
# (as root), cross-builds the program and its tests for Windows x64 with
# mingw-w64 and runs the suite under Wine through CTest.
# Exit code: the suite's. A second run reuses the packages, the build and the
# Wine prefix.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KVLO_BUILD_DIR="${KVLO_BUILD_DIR:-$root/build}"
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix mingw-w64-tools
          wine64 wine googletest xvfb xauth imagemagick ccache nsis)
# Callers that need more (scripts/bench.sh) name them here, space-separated.
read -r -a extra <<<"${KVLO_EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# Compiler cache: paths below the checkout are hashed relative to it, so
# builds in other checkouts of the same sources reuse the results.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

echo "== configure"
cmake -S "$root" -B "$KVLO_BUILD_DIR" -G Ninja \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVLO_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh"

echo "== build"
cmake --build "$KVLO_BUILD_DIR" -j "$jobs"
# scripts/bench.sh stops here and runs its own programs.
if [ -n "${KVLO_BUILD_ONLY:-}" ]; then exit 0; fi

# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"

# What the fixtures made outside the prefix's files (the small file system
# the engine tests mount) is undone whichever tests ran, also when ctest
# skipped an area's cleanup (-R) or the run was cut off; a clone can then
# be deleted.
clean_fixtures() {
  local cleanup area
  for cleanup in "$root"/tests/*/FixtureCleanup.cmake; do
    [ -e "$cleanup" ] || continue
    area=$(basename "$(dirname "$cleanup")")
    cmake -DFIXTURE_DIR="$KVLO_BUILD_DIR/fixtures/$area" -P "$cleanup" >/dev/null 2>&1 ||
      echo "fixture cleanup of $area failed" >&2
  done
}
stop_wine() {
  clean_fixtures
  kvlo_stop_wine
  kvlo_stop_display
}
trap stop_wine EXIT

kvlo_start_display || exit 1
echo "== wine prefix $WINEPREFIX"
kvlo_start_wine_server || exit 1
kvlo_start_desktop || exit 1
# The tests' fixtures link drive letters in the prefix's dosdevices folder;
# Wine's mount manager knows a letter only from its server's next start (a
# folder opened through a letter made later cannot be named). So the
# fixtures run once here, and where they made a new letter the server and
# the desktop start again. ctest runs them again before their tests.
letters_before=$(ls "$WINEPREFIX/dosdevices" 2>/dev/null || true)
for fixture in "$root"/tests/*/Fixture.cmake; do
  area=$(basename "$(dirname "$fixture")")
  cmake -DFIXTURE_DIR="$KVLO_BUILD_DIR/fixtures/$area" -P "$fixture" >/dev/null ||
    echo "fixture of $area failed (its tests will say more)" >&2
done
if [ "$(ls "$WINEPREFIX/dosdevices" 2>/dev/null || true)" != "$letters_before" ]; then
  kvlo_start_desktop || exit 1
fi

echo "== test"
cd "$KVLO_BUILD_DIR"
set +e
# A test that fails is run once more: under load a Wine process can fail to
# start at all (no output, well under a second). A test that fails twice fails
# the suite, and both runs are in the output.
ctest --output-on-failure --repeat until-pass:2 -j "$jobs" "$@"
status=$?
set -e
exit $status
