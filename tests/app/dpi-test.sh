#!/usr/bin/env bash
# The user interface's fit, layout and keyboard tests at another scaling:
# Wine takes the system DPI from LogPixels in the registry, read when its
# server starts, so each DPI has a Wine prefix of its own
# (BUILD/dpi-DPI/prefix, made on the first run and kept), its own server and
# its own virtual desktop on the suite's X display. Writes the screenshots
# of the main window and the popup at that DPI.
# Usage: dpi-test.sh BUILD_DIR DPI GTEST_FILTER. Needs an X display (DISPLAY).
set -euo pipefail

build=$(cd "$1" && pwd)
dpi=$2
filter=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export KVLO_BUILD_DIR="$build"
export KVLO_WINEPREFIX="$build/dpi-$dpi/prefix"
# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"

trap kvlo_stop_wine EXIT
kvlo_start_wine_server || exit 1
# The DPI in the user's desktop settings; the desktop's start restarts the
# server, which then reads it.
"$KVLO_WINE64" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
  </dev/null >/dev/null 2>&1
kvlo_start_desktop || exit 1

cd "$build/tests"
KVLO_EXPECT_DPI=$dpi "$KVLO_WINE64" ./kvlo_tests_app.exe --gtest_filter="$filter" </dev/null
