#!/usr/bin/env bash
# Runs one Windows program under Wine with the build's private prefix.
# CTest uses this as its cross-compiling emulator; scripts/test.sh starts the
# persistent wineserver beforehand so each test start stays cheap.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/wine-env.sh
source "$here/wine-env.sh"
exec "$KVLO_WINE64" "$@"
