#!/usr/bin/env bash
# Zorvik Kavlo run command: the program's main job, shown under Wine.
# Builds like the test command (installing what is missing on a Debian 12
# machine), installs kvlocli.exe and kvlo.exe with their resource library on
# drive C: of the build's Wine prefix, creates a small demo tree there and a
# job whose target is a folder on C: named by the volume GUID path of C:,
# then runs an add pass, changes and deletes some source files, runs a mirror
# pass, prints the history and checks the target tree. Then the program
# itself runs on Wine's virtual desktop of a private Xvfb: started silently
# with the demo job, a second start asks it for a pass, screenshots of its
# window and status popup are taken during and after the pass
# (docs/screenshots/), it is closed as a user closes it, and the target tree
# and the history are checked again. Exits non-zero when any step fails.
# Everything lives in build/wineprefix/drive_c/kvlo-demo and is made anew on
# every run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KVLO_BUILD_DIR="${KVLO_BUILD_DIR:-$root/build}"

KVLO_BUILD_ONLY=1 bash "$root/scripts/test.sh"

# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
stop_all() {
  kvlo_stop_wine
  kvlo_stop_display
}
trap stop_all EXIT
kvlo_start_display
echo "== wine prefix $WINEPREFIX"
kvlo_start_wine_server
"$KVLO_WINE64" wineboot </dev/null >/dev/null 2>&1 || true

demo="$WINEPREFIX/drive_c/kvlo-demo"
program="$demo/program"
source_dir="$demo/source"
# The pass mirrors the path below the volume root into the job's subfolder.
copies="$demo/backup/kvlo-demo/source"
rm -rf "$demo"
mkdir -p "$program" "$source_dir"
cp "$KVLO_BUILD_DIR/kvlocli.exe" "$KVLO_BUILD_DIR/kvlo.exe" "$KVLO_BUILD_DIR/kvlors.dll" "$program/"

# kvlocli ARGS...: the program under Wine; its history and job live beside it.
kvlocli() { "$KVLO_WINE64" "$program/kvlocli.exe" "$@" </dev/null; }
fail() {
  echo "run.sh: $*" >&2
  exit 1
}

echo "== devices"
devices=$(kvlocli devices | tr -d '\r') || fail "kvlocli devices failed"
echo "$devices"
# The line of C: ends in "[\\?\Volume{...}\]".
volume=$(sed -n 's/^.*(C:).*\[\(\\\\?\\Volume{[0-9a-fA-F-]*}\\\)\]$/\1/p' <<<"$devices" | head -n 1)
[ -n "$volume" ] || fail "no volume GUID path for C: in the device list"
echo "target: the folder kvlo-demo\\backup on $volume (drive C:)"

echo "== demo tree"
# 1600 files in four folders, sizes 1 KiB to 60 KiB (enough for the pass to
# show its progress), and one name with characters beyond the 8-bit range.
wide_name="Übersicht – Δοκιμή ☃.txt"
perl -e '
  my ($dir) = @ARGV;
  for my $folder (qw(documents pictures music projects)) {
    mkdir "$dir/$folder" or die "mkdir $dir/$folder: $!";
    for my $i (1 .. 400) {
      open(my $out, ">:raw", "$dir/$folder/file$i.txt") or die "$folder/file$i.txt: $!";
      print $out substr($folder, 0, 1) x (1024 + ($i * 50929) % 60416);
      close($out) or die;
    }
  }
' "$source_dir"
echo "the name is beyond 8 bits" >"$source_dir/documents/$wide_name"
find "$source_dir" -type f | wc -l | xargs echo "files:"
find "$source_dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print "bytes: " s }'

# write_job INSTRUCTION [SUBFOLDER]: the job beside the program (2 add, 3
# mirror), with the start event "when the target is attached" and the job's
# subfolder (kvlo-demo\backup unless given).
write_job() {
  printf '%s\r\n' \
    "<device_path>$volume</device_path>" \
    "<device_desc>Wine drive C:</device_desc>" \
    "<instruction>$1</instruction>" \
    "<parameter>2</parameter>" \
    '<criteria>C:\kvlo-demo\source\*</criteria>' \
    "<subfolder>${2:-kvlo-demo\\backup}</subfolder>" \
    "<start_event>4</start_event>" >"$program/instructions.config"
}

echo "== add pass"
write_job 2
kvlocli run || fail "the add pass failed"

echo "== changes: three files changed, four deleted, one added"
sleep 1
for f in documents/file1.txt pictures/file2.txt "documents/$wide_name"; do
  echo "changed after the first pass" >>"$source_dir/$f"
done
deleted=(music/file3.txt music/file4.txt projects/file5.txt projects/file6.txt)
for f in "${deleted[@]}"; do rm "$source_dir/$f"; done
echo "new after the first pass" >"$source_dir/projects/new.txt"

echo "== mirror pass"
write_job 3
kvlocli run || fail "the mirror pass failed"

echo "== history"
kvlocli history || fail "kvlocli history failed"

echo "== target tree"
[ -d "$copies" ] || fail "no copies below $copies"
source_files=$(find "$source_dir" -type f | wc -l)
target_files=$(find "$copies" -type f | wc -l)
target_bytes=$(find "$copies" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
echo "files: $target_files (source: $source_files), bytes: $target_bytes"
status=0
for f in "${deleted[@]}"; do
  if [ -e "$copies/$f" ]; then
    echo "still there: $f" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "deleted files gone: ${deleted[*]}"
if [ -f "$copies/documents/$wide_name" ]; then
  echo "copied: documents/$wide_name"
else
  echo "missing: documents/$wide_name" >&2
  status=1
fi
if diff -r "$source_dir" "$copies" >/dev/null; then
  echo "the target equals the source (the changed files and the name beyond 8 bits included)"
else
  diff -rq "$source_dir" "$copies" >&2 || true
  status=1
fi
[ "$target_files" -eq "$source_files" ] || status=1
[ $status -eq 0 ] || fail "the target tree is not what the passes should have made"

echo "== the program: kvlo.exe on the virtual desktop (DISPLAY $DISPLAY)"
kvlo_start_desktop || fail "no virtual desktop"
shots="$root/docs/screenshots"
mkdir -p "$shots"
# kvlo_driver COMMAND: does what a user's hands do with the running program.
drive() { "$KVLO_WINE64" "$KVLO_BUILD_DIR/kvlo_driver.exe" "$1" </dev/null; }
kvlo() { "$KVLO_WINE64" "$program/kvlo.exe" "$@" </dev/null >/dev/null 2>&1; }
shot() {
  import -window root "$shots/$1.png"
  echo "screenshot docs/screenshots/$1.png"
}
# A new target folder, so the program's pass copies the whole tree, and more
# files in the tree, so that the pass runs long enough to be seen running.
perl -e '
  my ($dir) = @ARGV;
  mkdir "$dir/archive" or die "mkdir $dir/archive: $!";
  for my $i (1 .. 4000) {
    open(my $out, ">:raw", "$dir/archive/old$i.txt") or die "archive/old$i.txt: $!";
    print $out "a" x (512 + ($i * 7919) % 4096);
    close($out) or die;
  }
' "$source_dir"
program_copies="$demo/backup-program/kvlo-demo/source"
write_job 2 'kvlo-demo\backup-program'
events_before=$(grep -c '<event id=' "$program/history.event" || true)

echo "starting kvlo.exe /S (silent: the window stays in the notification area)"
kvlo /S &
kvlo_pid=$!
drive wait-window || fail "the program's window did not appear"
echo "kvlo.exe: the running program shows its window, the second start ends"
kvlo || fail "the second start did not end cleanly"
# With the status window open the program shows no balloons; the one it
# showed when it started ("Ready") is left to go first (10 s), so that no
# picture has it.
drive show-popup
sleep 11
echo "kvlo.exe /S: the running program starts a pass, the third start ends"
kvlo /S || fail "the third start did not end cleanly"
if drive wait-running; then
  sleep 1.5
  shot program-running
else
  echo "(the pass ended before the window showed it running)"
fi
drive wait-idle || fail "the pass did not end"
sleep 2
shot program-finished
echo "closing the window and answering Yes"
drive close-yes || fail "the program did not ask before it ended"
for _ in $(seq 1 300); do
  kill -0 "$kvlo_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$kvlo_pid" 2>/dev/null && fail "the program did not end"
wait "$kvlo_pid" || fail "the program ended with a failure"

echo "== history of the program's run"
kvlocli history --last 6 || fail "kvlocli history failed"
records=$(grep -o '<event id="[0-9]*"' "$program/history.event" | tail -n +$((events_before + 1)) |
  grep -o '[0-9]*' | tr '\n' ' ')
echo "records of the run: $records(1 program started, 5 pass started, 6 pass ended, 2 program ended)"
[[ "$records" == 1\ * ]] || fail "the history does not hold the program's start"
[[ "$records" == *" 6 "* ]] || fail "the history does not hold the end of the pass"
[[ "$records" == *" 2 " ]] || fail "the history does not end with the program's end"
echo "== target tree of the program's pass"
if diff -r "$source_dir" "$program_copies" >/dev/null; then
  echo "the target equals the source: $(find "$program_copies" -type f | wc -l) files"
else
  diff -rq "$source_dir" "$program_copies" >&2 || true
  fail "the program's pass did not copy the source"
fi
echo "== done"
