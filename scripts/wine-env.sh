# Wine settings, and starting and stopping the prefix's server, shared by the scripts and the emulator wrapper (sourced).
# The prefix belongs to the build directory, never to the user's ~/.wine.
: "${KVLO_BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
export WINEPREFIX="${KVLO_WINEPREFIX:-$KVLO_BUILD_DIR/wineprefix}"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
KVLO_WINE64=/usr/lib/wine/wine64
KVLO_WINESERVER=/usr/lib/wine/wineserver

# Ends the prefix's server; returns once it has really gone, so a next run
# can start its own.
kvlo_stop_wine() {
  "$KVLO_WINESERVER" -k </dev/null >/dev/null 2>&1 || true
  "$KVLO_WINESERVER" -w </dev/null >/dev/null 2>&1 || true
}

# A persistent server for the prefix, started once with its streams detached
# (otherwise every Wine process started later pays for it again, and Wine's
# services hold the caller's output pipe); a server left over from an
# interrupted run is stopped first. Fails when the server does not start.
kvlo_start_wine_server() {
  mkdir -p "$WINEPREFIX"
  kvlo_stop_wine
  if ! "$KVLO_WINESERVER" -p </dev/null >/dev/null 2>&1; then
    echo "wineserver did not start for $WINEPREFIX" >&2
    return 1
  fi
}
