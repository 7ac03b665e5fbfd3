#!/usr/bin/env bash
# Zorvik Kavlo benchmark: builds the program like the test command (installing
# what is missing on a Debian 12 machine, rsync, perl and strace included),
# creates test trees below the build's Wine prefix (drive C:) and prints, side
# by side:
#   - two trees of 20,000 files (fixed seeds): "tree" (512 B to 64 KiB, skewed
#     to small files, 316 folders) and "tree2" (larger files, 1,051 folders).
#     On each, in interleaved rounds: the add pass (first and no-change)
#     against Wine's xcopy /E and xcopy /D and against kvlo_minimal, the
#     reference copy with the fewest native calls per file (one and two
#     threads) and its listing of both trees; each figure's median over the
#     rounds, with the machine's load average beside every figure
#   - native rsync -a and cp -a of "tree", and the add pass through kvlocli run
#     (job file, target search by the volume GUID path of C:, history)
#   - one 512 MiB file: the pass's copier against CopyFileW under Wine, and the
#     copier with 1, 4 and 8 MiB buffers
#   - 100,000 tiny files: the add pass's time and peak memory, and the same
#     for 20,000 such files (is the time linear in the files?)
#   - host calls per copied file (strace of the Wine process, the same calls on
#     an empty folder taken off): the pass against kvlo_minimal, copying and
#     with nothing to do
# Times are wall-clock seconds of each whole command (Wine programs include
# their start); the page cache is warm and `sync` runs before every timing.
# The trees stay in build/wineprefix/drive_c/kvlo-bench for the next run.
#
#   bash scripts/bench.sh [PART...]
#   - dated versions on "tree": the first version, a second over the unchanged
#     tree and a third after 1 % of the files changed (rewritten, same
#     sizes): each one's time and the new space it took (du of the versions
#     folder, every hard-linked file counted once), against kvlo_minimal's
#     link mode (the least a version of the unchanged tree needs) and the add
#     pass with nothing to do; the unchanged version also without its
#     flushes, so that their cost shows apart
#   - the window (kvlo_bench_window on a private display and virtual desktop):
#     seconds until the history page shows 10,000 and 100,000 records and the
#     standard page 1,000 and 10,000 criteria
# PART: passes, cli, dated, big, many, calls, window (all of them without
# arguments).
# KVLO_BENCH_ROUNDS sets the number of interleaved rounds (3). When
# KVLO_BENCH_BEFORE names another build's kvlo_bench.exe (an earlier commit),
# its add passes run in the same rounds ("before_first", "before_same").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KVLO_BUILD_DIR="${KVLO_BUILD_DIR:-$root/build}"
rounds="${KVLO_BENCH_ROUNDS:-3}"
parts=("$@")
if [ ${#parts[@]} -eq 0 ]; then parts=(passes cli dated big many calls window); fi
want() { [[ " ${parts[*]} " == *" $1 "* ]]; }

# KVLO_BENCH_SKIP_BUILD=1 uses the programs built already.
if [ -z "${KVLO_BENCH_SKIP_BUILD:-}" ]; then
  KVLO_EXTRA_PACKAGES="rsync perl strace" KVLO_BUILD_ONLY=1 bash "$root/scripts/test.sh"
fi

# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
bench="$KVLO_BUILD_DIR/kvlo_bench.exe"
minimal="$KVLO_BUILD_DIR/kvlo_minimal.exe"
data="$WINEPREFIX/drive_c/kvlo-bench"
win='C:\kvlo-bench'

trap kvlo_stop_wine EXIT
echo "== wine prefix $WINEPREFIX"
kvlo_start_wine_server
"$KVLO_WINE64" wineboot </dev/null >/dev/null 2>&1 || true
mkdir -p "$data"
trash="$data/trash.$$"
mkdir -p "$trash"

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
    system("mkdir", "-p", $dir) == 0 or die "mkdir $dir";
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
load() { cut -d' ' -f1 /proc/loadavg; }
# median VALUE...: the middle value (the mean of the two middle ones).
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2];
                              else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# wall VAR COMMAND...: runs COMMAND after a sync, its wall time into VAR, its
# standard output into VAR_out and the load average at its end into VAR_load.
wall() {
  local var=$1 start output
  shift
  sync
  start=$(now)
  output=$("$@")
  printf -v "$var" '%s' "$(seconds "$start")"
  printf -v "${var}_out" '%s' "$output"
  printf -v "${var}_load" '%s' "$(load)"
}
kvlo() { "$KVLO_WINE64" "$bench" "$@" </dev/null; }
kvlo_minimal() { "$KVLO_WINE64" "$minimal" "$@" </dev/null; }
# xcopy ends with 1 when it found nothing to copy (the no-change run).
xcopy() { "$KVLO_WINE64" xcopy "$@" </dev/null >/dev/null || [ $? -eq 1 ]; }
# Copied trees go aside at once and are deleted outside the timings.
discard() {
  local name
  for name in "$@"; do
    if [ -e "$data/$name" ]; then mv "$data/$name" "$trash/$name.$RANDOM$RANDOM"; fi
  done
}
empty_trash() { rm -rf "$trash" && mkdir -p "$trash"; }
count_files() { find "$1" -type f | wc -l; }

# The window part needs none of the trees.
if want passes || want cli || want dated || want big || want many || want calls; then
  echo "== trees"
  make_tree "$data/tree" 20000 300 512 65536 2.55 20240508
  make_tree "$data/tree2" 20000 1000 512 65536 1.0 20240510
  if want many; then
    make_tree "$data/many" 100000 1000 1 64 1 20240509
    # A fifth of it, files and folders alike: the time per file should not grow.
    make_tree "$data/many20" 20000 200 1 64 1 20240509
  fi
  make_tree "$data/calls" 1000 50 512 65536 2.55 20240511
  mkdir -p "$data/empty"
  if [ ! -f "$data/big.bin" ]; then head -c $((512 << 20)) /dev/urandom >"$data/big.bin"; fi
  # Warm the page cache, so every program reads from memory.
  find "$data/tree" "$data/tree2" "$data/calls" -type f -exec cat {} + >/dev/null
  if want many; then find "$data/many" "$data/many20" -type f -exec cat {} + >/dev/null; fi
  cat "$data/big.bin" >/dev/null
  echo "tree:  $(count_files "$data/tree") files, $(du -sb "$data/tree" | cut -f1) bytes," \
    "$(find "$data/tree" -type d | wc -l) folders"
  echo "tree2: $(count_files "$data/tree2") files, $(du -sb "$data/tree2" | cut -f1) bytes," \
    "$(find "$data/tree2" -type d | wc -l) folders"
fi

# The figures of the interleaved rounds: results[TREE.NAME] = "seconds..."
# and loads[TREE.NAME] = "load...".
declare -A results loads
figures=(kvlo_first kvlo_same xcopy_e xcopy_d min1 min2 list)
before="${KVLO_BENCH_BEFORE:-}"
if [ -n "$before" ]; then figures+=(before_first before_same); fi
kvlo_before() { "$KVLO_WINE64" "$before" "$@" </dev/null; }
record() {
  results[$1.$2]+="${!2} "
  loads[$1.$2]+="$(eval echo "\${${2}_load}") "
}

if want passes; then
  for round in $(seq 1 "$rounds"); do
    for tree in tree tree2; do
      echo "== round $round, $tree (load $(load))"
      discard "out-kvlo" "out-xcopy" "out-min1" "out-min2" "out-before"
      if [ -n "$before" ]; then
        wall before_first kvlo_before pass "$win\\$tree" "$win\\out-before"
        echo "before, first:        ${before_first}s  load $before_first_load  $before_first_out"
        wall before_same kvlo_before pass "$win\\$tree" "$win\\out-before"
        echo "before, no change:    ${before_same}s  load $before_same_load  $before_same_out"
      fi
      wall kvlo_first kvlo pass "$win\\$tree" "$win\\out-kvlo"
      echo "kvlo add, first:      ${kvlo_first}s  load $kvlo_first_load  $kvlo_first_out"
      wall kvlo_same kvlo pass "$win\\$tree" "$win\\out-kvlo"
      echo "kvlo add, no change:  ${kvlo_same}s  load $kvlo_same_load  $kvlo_same_out"
      wall xcopy_e xcopy /E /I /Q /Y "$win\\$tree" "$win\\out-xcopy"
      echo "xcopy /E:             ${xcopy_e}s  load $xcopy_e_load"
      wall xcopy_d xcopy /D /E /I /Q /Y "$win\\$tree" "$win\\out-xcopy"
      echo "xcopy /D:             ${xcopy_d}s  load $xcopy_d_load"
      wall min1 kvlo_minimal copy "$win\\$tree" "$win\\out-min1" 1
      echo "minimal, 1 thread:    ${min1}s  load $min1_load  $min1_out"
      wall min2 kvlo_minimal copy "$win\\$tree" "$win\\out-min2" 2
      echo "minimal, 2 threads:   ${min2}s  load $min2_load  $min2_out"
      wall list kvlo_minimal list "$win\\$tree" "$win\\out-min2"
      echo "minimal listing:      ${list}s  load $list_load  $list_out"
      echo "files at the targets: kvlo $(count_files "$data/out-kvlo"), xcopy" \
        "$(count_files "$data/out-xcopy"), minimal $(count_files "$data/out-min1")" \
        "/ $(count_files "$data/out-min2")"
      for name in "${figures[@]}"; do record "$tree" "$name"; done
      discard "out-kvlo" "out-xcopy" "out-min1" "out-min2" "out-before"
      empty_trash
    done
  done
fi

if want cli; then
  echo "== 20,000 files: native tools and the runner"
  wall rsync_first rsync -a "$data/tree/" "$data/out-rsync/"
  wall rsync_same rsync -a "$data/tree/" "$data/out-rsync/"
  echo "rsync -a:            ${rsync_first}s, no change ${rsync_same}s  load $rsync_same_load"
  wall cp_first cp -a "$data/tree" "$data/out-cp"
  echo "cp -a:               ${cp_first}s  load $cp_first_load"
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
  echo "kvlocli run, first:     ${cli_first}s  load $cli_first_load  $cli_first_out"
  wall cli_same cli_run
  echo "kvlocli run, no change: ${cli_same}s  load $cli_same_load  $cli_same_out"
  echo "files at the target: kvlocli $(count_files "$data/out-cli")"
  discard "out-rsync" "out-cp" "out-cli"
  empty_trash
fi

if want dated; then
  echo "== dated versions of tree (20,000 files)"
  # A copy of the tree to change: the original stays as the other parts use it.
  rm -rf "$data/tree-dated" "$data/out-dated" "$data/out-dated-add"
  cp -a "$data/tree" "$data/tree-dated"
  used() { du -s -B1 "$data/out-dated" | cut -f1; }
  wall dated_add_first kvlo pass "$win\\tree-dated" "$win\\out-dated-add"
  for round in $(seq 1 "$rounds"); do
    wall dated_add_same kvlo pass "$win\\tree-dated" "$win\\out-dated-add"
    add_same+=("$dated_add_same")
  done
  echo "add pass, no change:        $(median "${add_same[@]}")s (median of $rounds)"
  wall dated_first kvlo dated "$win\\tree-dated" "$win\\out-dated" 1
  first_space=$(used)
  echo "first version:              ${dated_first}s  ${first_space} bytes  $dated_first_out"
  space=$first_space
  newest() { find "$data/out-dated" -mindepth 1 -maxdepth 1 -type d -name '2*' | sort | tail -1; }
  for round in $(seq 1 "$rounds"); do
    # The least the platform needs for the same version: kvlo_minimal links
    # every unchanged file of the newest version into a new tree.
    rm -rf "$data/out-minimal-link"
    # A version holds the source's path below its folder (drive left out).
    wall minimal_link kvlo_minimal link "$win\\tree-dated" \
      "$win\\out-dated\\$(basename "$(newest)")\\kvlo-bench\\tree-dated" "$win\\out-minimal-link"
    link_time+=("$minimal_link")
    rm -rf "$data/out-minimal-link"
    wall dated_same kvlo dated "$win\\tree-dated" "$win\\out-dated" $((1 + round))
    now_space=$(used)
    same_space+=($((now_space - space)))
    space=$now_space
    same_time+=("$dated_same")
    echo "unchanged, version $((1 + round)):     ${dated_same}s  +${same_space[-1]} bytes  $dated_same_out"
    echo "  kvlo_minimal link:        ${minimal_link}s  $minimal_link_out"
    # The same pass without its flushes: what they cost, given apart.
    wall dated_noflush kvlo dated "$win\\tree-dated" "$win\\out-dated" $((10 + round)) noflush
    space=$(used)
    noflush_time+=("$dated_noflush")
    echo "  unchanged, no flushes:    ${dated_noflush}s"
  done
  # 1 % of the files rewritten with other bytes of the same size.
  changed=$(find "$data/tree-dated" -type f | sort | awk 'NR % 100 == 0')
  changed_bytes=0
  while IFS= read -r file; do
    size=$(stat -c %s "$file")
    changed_bytes=$((changed_bytes + size))
    head -c "$size" /dev/urandom >"$file"
  done <<<"$changed"
  wall dated_changed kvlo dated "$win\\tree-dated" "$win\\out-dated" $((20 + rounds))
  changed_space=$(($(used) - space))
  echo "after 1 % changed:          ${dated_changed}s  +${changed_space} bytes" \
    "(the changed files: ${changed_bytes} bytes)  $dated_changed_out"
  echo "flushes of an unchanged version: $(median "${same_time[@]}")s with," \
    "$(median "${noflush_time[@]}")s without (medians)"
  echo "goals: unchanged version / kvlo_minimal link $(ratio "$(median "${same_time[@]}")" \
    "$(median "${link_time[@]}")") (<= 1.3; add no change: $(ratio \
    "$(median "${same_time[@]}")" "$(median "${add_same[@]}")")), its new space / first version's" \
    "$(awk -v a="$(median "${same_space[@]}")" -v b="$first_space" \
      'BEGIN { printf "%.4f", a / b }') (< 0.01), after 1 % changed / the changed bytes" \
    "$(ratio "$changed_space" "$changed_bytes") (about 1)"
  rm -rf "$data/tree-dated" "$data/out-dated" "$data/out-dated-add"
fi

if want big; then
  echo "== 512 MiB file"
  # big MODE [BUFFER MiB]
  big() { rm -f "$data/big.out"; sync; kvlo "$1" "$win\\big.bin" "$win\\big.out" "${@:2}"; }
  for round in $(seq 1 "$rounds"); do
    echo "round $round: $(big copyfile)  load $(load)"
    echo "round $round: $(big copier)  load $(load)"
  done
  for mib in 1 4 8; do echo "buffer: $(big copier "$mib")  load $(load)"; done
  rm -f "$data/big.out"
  sync
  start=$(now)
  cp "$data/big.bin" "$data/big.out"
  echo "native cp: $(seconds "$start")s"
  rm -f "$data/big.out"
fi

if want many; then
  echo "== 100,000 tiny files"
  discard "out-many" "out-many20"
  wall many20_first kvlo pass "$win\\many20" "$win\\out-many20"
  echo "kvlo add, 20,000:    ${many20_first}s  load $many20_first_load  $many20_first_out"
  wall many_first kvlo pass "$win\\many" "$win\\out-many"
  echo "kvlo add, 100,000:   ${many_first}s  load $many_first_load  $many_first_out"
  echo "files at the targets: $(count_files "$data/out-many20") / $(count_files "$data/out-many")"
  discard "out-many" "out-many20"
  empty_trash
fi

if want calls; then
  echo "== host calls per copied file (1,000 files; an empty folder's run taken off)"
  # calls COMMAND...: "total requests" of the Wine process tree (requests: the
  # writes to the Wine server's pipes, one or two per server request).
  calls() {
    strace -f -c -o "$data/strace.txt" "$@" >/dev/null </dev/null || true
    awk '$NF == "total" { total = $4 }
         $NF == "write" || $NF == "writev" { requests += $4 }
         END { print total + 0, requests + 0 }' "$data/strace.txt"
  }
  per_file() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (a - b) / 1000 }'; }
  programs=(pass minimal)
  if [ -n "${KVLO_BENCH_BEFORE:-}" ]; then programs+=(before); fi
  for program in "${programs[@]}"; do
    discard "out-calls" "out-empty"
    # The same command twice: the copy into the empty folder, then the run
    # that finds everything there (for kvlo_minimal its listing).
    if [ "$program" != minimal ]; then
      exe=$bench
      if [ "$program" = before ]; then exe=$KVLO_BENCH_BEFORE; fi
      first=("$KVLO_WINE64" "$exe" pass)
      again=("$KVLO_WINE64" "$exe" pass)
      threads=()
    else
      first=("$KVLO_WINE64" "$minimal" copy)
      again=("$KVLO_WINE64" "$minimal" list)
      threads=(1)
    fi
    read -r base base_requests < <(calls "${first[@]}" "$win\\empty" "$win\\out-empty" \
      "${threads[@]}")
    read -r full full_requests < <(calls "${first[@]}" "$win\\calls" "$win\\out-calls" \
      "${threads[@]}")
    echo "$program: $(per_file "$full" "$base") host calls per file," \
      "$(per_file "$full_requests" "$base_requests") writes to the server"
    read -r base base_requests < <(calls "${again[@]}" "$win\\empty" "$win\\out-empty")
    read -r full full_requests < <(calls "${again[@]}" "$win\\calls" "$win\\out-calls")
    echo "$program, no change: $(per_file "$full" "$base") host calls per file," \
      "$(per_file "$full_requests" "$base_requests") writes to the server"
  done
  discard "out-calls" "out-empty"
  rm -f "$data/strace.txt"
  empty_trash
fi

echo
echo "== summary (median of $rounds interleaved rounds; load: the 1-minute average, lowest-highest)"
span() { printf '%s\n' $1 | sort -g | sed -n '1p;$p' | paste -sd- -; }
if want passes; then
  for tree in tree tree2; do
    m() { median ${results[$tree.$1]}; }
    printf '%-28s %8s %8s %8s %10s %12s\n' "$tree" "seconds" "/xcopy" "/minimal" "load" "rounds"
    min2=$(m min2)
    list=$(m list)
    firsts=(kvlo_first xcopy_e min1 min2)
    sames=(kvlo_same xcopy_d list)
    if [ -n "$before" ]; then firsts+=(before_first); sames+=(before_same); fi
    for name in "${firsts[@]}"; do
      printf '%-28s %8s %8s %8s %10s %12s\n' "$name" "$(m "$name")" \
        "$(ratio "$(m "$name")" "$(m xcopy_e)")" "$(ratio "$(m "$name")" "$min2")" \
        "$(span "${loads[$tree.$name]}")" "${results[$tree.$name]}"
    done
    for name in "${sames[@]}"; do
      printf '%-28s %8s %8s %8s %10s %12s\n' "$name" "$(m "$name")" \
        "$(ratio "$(m "$name")" "$(m xcopy_d)")" "$(ratio "$(m "$name")" "$list")" \
        "$(span "${loads[$tree.$name]}")" "${results[$tree.$name]}"
    done
    echo "goals: first pass / minimal 2 threads $(ratio "$(m kvlo_first)" "$min2") (<= 1.15)," \
      "no-change pass / minimal listing $(ratio "$(m kvlo_same)" "$list") (<= 1.5)"
  done
fi
if want many; then
  echo "100,000 files: ${many_first}s, peak working set" \
    "$(field "$many_first_out" peak_working_set_mib) MiB, page file" \
    "$(field "$many_first_out" peak_pagefile_mib) MiB (load $many_first_load)"
  echo "20,000 files: ${many20_first}s, peak working set" \
    "$(field "$many20_first_out" peak_working_set_mib) MiB, page file" \
    "$(field "$many20_first_out" peak_pagefile_mib) MiB (load $many20_first_load);" \
    "time 100,000 / 20,000 files: $(ratio "$many_first" "$many20_first") (5.00 is linear)"
fi
if want window; then
  # The pages draw themselves: a display and the virtual desktop the tests use.
  kvlo_start_display
  trap 'kvlo_stop_wine; kvlo_stop_display' EXIT
  kvlo_start_desktop
  echo "== window: the settings pages with a long history and many criteria"
  "$KVLO_WINE64" "$KVLO_BUILD_DIR/kvlo_bench_window.exe" 10000 100000 -c 1000 10000 </dev/null |
    tr -d '\r'
fi
rm -rf "$trash"
