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

# A private Xvfb display for the windows the programs open, unless a display
# is given (under CI always a private one): sets DISPLAY and kvlo_xvfb_pid.
kvlo_start_display() {
  kvlo_xvfb_pid=""
  if [ -n "${DISPLAY:-}" ] && [ -z "${CI:-}" ]; then return 0; fi
  local n
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
      kvlo_xvfb_pid=$!
      export DISPLAY=":$n"
      return 0
    fi
  done
  echo "no free X display number for Xvfb" >&2
  return 1
}

kvlo_stop_display() {
  if [ -n "${kvlo_xvfb_pid:-}" ]; then kill "$kvlo_xvfb_pid" 2>/dev/null || true; fi
}

# Wine's windows open on a virtual desktop with a taskbar: the notification
# area is the taskbar's, and showing or hiding a window never waits for a
# window manager Xvfb does not have (each such wait costs two seconds). The
# setting comes before anything opens the desktop; the desktop then stays
# open, held by a process with detached streams (otherwise the first program
# that opens a window starts the desktop's process, which then holds that
# program's output pipe until the desktop ends). Restarts the prefix's server.
kvlo_start_desktop() {
  local desktop_reg="$KVLO_BUILD_DIR/desktop.reg"
  printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
    '[HKEY_CURRENT_USER\Software\Wine\Explorer]' '"Desktop"="Default"' '' \
    '[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]' '"Default"="1280x800"' '' \
    '[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops\Default]' '"EnableShell"=dword:00000001' \
    >"$desktop_reg"
  "$KVLO_WINE64" regedit /S "Z:${desktop_reg//\//\\}" </dev/null >/dev/null 2>&1 || true
  "$KVLO_WINE64" wineboot </dev/null >/dev/null 2>&1 || true
  # Making a fresh prefix opens a desktop of the host's screen (no virtual
  # desktop, no taskbar), which would stay for the server's life and take
  # every window: a server started afresh opens none.
  kvlo_start_wine_server || return 1
  "$KVLO_WINE64" explorer /desktop=Default,1280x800 </dev/null >/dev/null 2>&1 &
  # Wait until the desktop shows its taskbar: a program that opens a window
  # before it would start a desktop process of its own, holding that
  # program's output (a test then never ends). A fresh prefix under load can
  # take far longer than a fixed pause. Without the driver (not built yet)
  # a pause has to do.
  if [ -f "$KVLO_BUILD_DIR/kvlo_driver.exe" ]; then
    if ! "$KVLO_WINE64" "$KVLO_BUILD_DIR/kvlo_driver.exe" wait-desktop </dev/null >/dev/null 2>&1; then
      echo "the virtual desktop did not show its taskbar within two minutes" >&2
      return 1
    fi
  else
    sleep 2
  fi
}
