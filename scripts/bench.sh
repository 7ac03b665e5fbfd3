#!/usr/bin/env bash
# Zorvik Kavlo benchmark: builds the program like the test command (installing
# what is missing on a Debian 12 machine, rsync included), creates test trees
# below the build's Wine prefix (drive C:) and prints, side by side:
#   - 20,000 files (512 B to 64 KiB, fixed seed): the add pass (first and
#     no-change) against Wine's xcopy /E and xcopy /D, native rsync -a and cp -a;
#     the same add pass through kvlocli run (job file, target search by the
#     volume GUID path of C:, history, progress lines)
#   - one 512 MiB file: the pass's copier against CopyFileW under Wine, and the
#     copier with 1, 4 and 8 MiB buffers
#   - 100,000 tiny files: the add pass's peak memory
# Times are wall-clock seconds of each whole command (Wine programs include
# their start); the page cache is warm and `sync` runs before every timing.
# The trees stay in build/wineprefix/drive_c/kvlo-bench for the next run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KVLO_BUILD_DIR="${KVLO_BUILD_DIR:-$root/build}"

KVLO_EXTRA_PACKAGES="rsync perl" KVLO_BUILD_ONLY=1 bash "$root/scripts/test.sh"

# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
bench="$KVLO_BUILD_DIR/kvlo_bench.exe"
data="$WINEPREFIX/drive_c/kvlo-bench"
win='C:\kvlo-bench'

trap kvlo_stop_wine EXIT
echo "== wine prefix $WINEPREFIX"
kvlo_start_wine_server
"$KVLO_WINE64" wineboot </dev/null >/dev/null 2>&1 || true
mkdir -p "$data"

# make_tree DIR COUNT FOLDERS MIN MAX POWER SEED: COUNT files spread over
# FOLDERS leaf folders (in groups of 20), sizes MIN + (MAX - MIN) * u^POWER,
# contents cut from one random block. Skipped when DIR is complete already.
make_tree() {
  local dir=$1
  shift
  if [ -f "$dir.complete" ]; then return; fi
  rm -rf "$dir" "$dir.complete"
  perl -e '
    my ($dir, $count, $folders, $min, $max, $power, $seed) = @ARGV;
    srand($seed);
    my $block = join("", map { chr(int(rand(256))) } 1 .. 131072);
    my $total = 0;
    for my $i (0 .. $count - 1) {
      my $leaf = int(rand($folders));
      my $path = sprintf("%s/group%02d/folder%03d", $dir, int($leaf / 20), $leaf);
      unless (-d $path) { system("mkdir", "-p", $path) == 0 or die "mkdir $path"; }
      my $size = $min + int(($max - $min) * rand() ** $power);
      open(my $out, ">:raw", sprintf("%s/file%06d.dat", $path, $i)) or die "$path: $!";
      print $out substr($block, int(rand(131072 - $size + 1)), $size);
      close($out) or die;
      $total += $size;
    }
    # One fixed time for every file, so that a second run finds the copies
    # of the first up to date whatever the copy program preserved.
    system("find", $dir, "-exec", "touch", "-h", "-d", "2024-01-01 12:00:00", "{}", "+") == 0
      or die "touch";
    printf("%d files, %d bytes\n", $count, $total);
  ' "$dir" "$@" && touch "$dir.complete"
}

now() { date +%s.%N; }
# seconds START: elapsed since START, three decimals.
seconds() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
# field LINE KEY: the value of KEY=value in a kvlo_bench line.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# wall VAR COMMAND...: runs COMMAND after a sync, its wall time into VAR and
# its standard output into VAR_out.
wall() {
  local var=$1 start output
  shift
  sync
  start=$(now)
  output=$("$@")
  printf -v "$var" '%s' "$(seconds "$start")"
  printf -v "${var}_out" '%s' "$output"
}
kvlo() { "$KVLO_WINE64" "$bench" "$@" </dev/null; }
# xcopy ends with 1 when it found nothing to copy (the no-change run).
xcopy() { "$KVLO_WINE64" xcopy "$@" </dev/null >/dev/null || [ $? -eq 1 ]; }

echo "== trees"
make_tree "$data/tree" 20000 300 512 65536 2.55 20240508
make_tree "$data/many" 100000 1000 1 64 1 20240509
if [ ! -f "$data/big.bin" ]; then head -c $((512 << 20)) /dev/urandom >"$data/big.bin"; fi
# Warm the page cache, so every program reads from memory.
find "$data/tree" "$data/many" -type f -exec cat {} + >/dev/null
cat "$data/big.bin" >/dev/null

echo "== 20,000 files"
rm -rf "$data/out-kvlo" "$data/out-xcopy" "$data/out-rsync" "$data/out-cp" "$data/out-cli"
wall kvlo_first kvlo pass "$win\\tree" "$win\\out-kvlo"
echo "kvlo add, first:     ${kvlo_first}s  $kvlo_first_out"
wall kvlo_same kvlo pass "$win\\tree" "$win\\out-kvlo"
echo "kvlo add, no change: ${kvlo_same}s  $kvlo_same_out"
wall xcopy_e xcopy /E /I /Q /Y "$win\\tree" "$win\\out-xcopy"
echo "xcopy /E:            ${xcopy_e}s"
wall xcopy_d xcopy /D /E /I /Q /Y "$win\\tree" "$win\\out-xcopy"
echo "xcopy /D:            ${xcopy_d}s"
wall rsync_first rsync -a "$data/tree/" "$data/out-rsync/"
wall rsync_same rsync -a "$data/tree/" "$data/out-rsync/"
echo "rsync -a:            ${rsync_first}s, no change ${rsync_same}s"
wall cp_first cp -a "$data/tree" "$data/out-cp"
echo "cp -a:               ${cp_first}s"
# The runner: kvlocli with its job beside it, the target the folder
# out-cli on C: named by the volume GUID path of C:.
cli="$data/cli"
rm -rf "$cli"
mkdir -p "$cli"
cp "$KVLO_BUILD_DIR/kvlocli.exe" "$KVLO_BUILD_DIR/kvlors.dll" "$cli/"
kvlocli() { "$KVLO_WINE64" "$cli/kvlocli.exe" "$@" </dev/null; }
volume=$(kvlocli devices | tr -d '\r' |
  sed -n 's/^.*(C:).*\[\(\\\\?\\Volume{[0-9a-fA-F-]*}\\\)\]$/\1/p' | head -n 1)
if [ -z "$volume" ]; then
  echo "no volume GUID path for C: in the device list" >&2
  exit 1
fi
printf '%s\r\n' "<device_path>$volume</device_path>" "<instruction>2</instruction>" \
  "<parameter>2</parameter>" '<criteria>C:\kvlo-bench\tree\*</criteria>' \
  '<subfolder>kvlo-bench\out-cli</subfolder>' "<start_event>4</start_event>" \
  >"$cli/instructions.config"
# Its last two lines: the figures of the pass and "result 0x... text".
cli_run() { kvlocli run | tr -d '\r' | tail -n 2 | tr '\n' ' '; }
wall cli_first cli_run
echo "kvlocli run, first:     ${cli_first}s  $cli_first_out"
wall cli_same cli_run
echo "kvlocli run, no change: ${cli_same}s  $cli_same_out"
copied=$(find "$data/out-kvlo" -type f | wc -l)
xcopied=$(find "$data/out-xcopy" -type f | wc -l)
cli_copied=$(find "$data/out-cli" -type f | wc -l)
echo "files at the targets: kvlo $copied, xcopy $xcopied, kvlocli $cli_copied"
# Deleting 80,000 files can take minutes on a busy disk: out of the way now,
# deleted at the end.
trash="$data/trash.$$"
mkdir -p "$trash"
mv "$data/out-kvlo" "$data/out-xcopy" "$data/out-rsync" "$data/out-cp" "$data/out-cli" "$trash/"

echo "== 512 MiB file"
# big MODE [BUFFER MiB]
big() { rm -f "$data/big.out"; sync; kvlo "$1" "$win\\big.bin" "$win\\big.out" "${@:2}"; }
for round in 1 2; do
  echo "round $round: $(big copyfile)"
  echo "round $round: $(big copier)"
done
for mib in 1 4 8; do echo "buffer: $(big copier "$mib")"; done
rm -f "$data/big.out"
sync
start=$(now)
cp "$data/big.bin" "$data/big.out"
echo "native cp: $(seconds "$start")s"
rm -f "$data/big.out"

echo "== 100,000 tiny files"
rm -rf "$data/out-many"
wall many_first kvlo pass "$win\\many" "$win\\out-many"
echo "kvlo add, first:     ${many_first}s  $many_first_out"
mv "$data/out-many" "$trash/"

echo
echo "== summary"
printf '%-34s %10s %10s\n' "20,000 files" "kvlo" "reference"
printf '%-34s %10s %10s  ratio %s (goal <= 0.33)\n' "first pass vs xcopy /E (s)" \
  "$kvlo_first" "$xcopy_e" "$(ratio "$kvlo_first" "$xcopy_e")"
printf '%-34s %10s %10s  ratio %s (goal <= 0.25)\n' "no-change pass vs xcopy /D (s)" \
  "$kvlo_same" "$xcopy_d" "$(ratio "$kvlo_same" "$xcopy_d")"
printf '%-34s %10s %10s\n' "kvlocli run, first / no change (s)" "$cli_first" "$cli_same"
printf '%-34s %10s %10s\n' "native rsync -a / cp -a (s)" "$rsync_first" "$cp_first"
printf '%-34s %10s %10s\n' "peak working set MiB, 20k / 100k" \
  "$(field "$kvlo_first_out" peak_working_set_mib)" \
  "$(field "$many_first_out" peak_working_set_mib)"
printf '%-34s %10s %10s\n' "peak pagefile MiB, 20k / 100k" \
  "$(field "$kvlo_first_out" peak_pagefile_mib)" "$(field "$many_first_out" peak_pagefile_mib)"
rm -rf "$trash"
