# Wine settings shared by the test runner and the emulator wrapper (sourced).
# The prefix belongs to the build directory, never to the user's ~/.wine.
: "${KVLO_BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
export WINEPREFIX="${KVLO_WINEPREFIX:-$KVLO_BUILD_DIR/wineprefix}"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
KVLO_WINE64=/usr/lib/wine/wine64
KVLO_WINESERVER=/usr/lib/wine/wineserver
