#!/usr/bin/env bash
# The setup program as an administrator meets it, in a Wine prefix of its own
# made fresh for the test (BUILD/setup-test/prefix): a silent per-user
# install of the kind earlier builds made, its program saving a job, then a
# silent install of this build over it while it runs (the per-user program
# is asked to end, its job and history move into Program Files, the per-user
# copy and its entries go, the program is started again); the machine's
# registry entries, the Start-menu entry for all users and the task that
# starts the program at logon, read back through the Task Scheduler 2.0
# interfaces; a silent update over the running program that leaves it
# running with the job and the history kept; the program and the runner in
# German with a German locale and in English with a locale the program has
# no library for (screenshots of the German main window and its pages); and
# a silent uninstall that removes the program, its shortcut, its tasks (the
# logon task and a timed task a cut-off program left) and its registry
# entries, and keeps the job and the history.
# Usage: setup-test.sh BUILD_DIR. Needs an X display (DISPLAY).
set -euo pipefail

build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work="$build/setup-test"
export KVLO_BUILD_DIR="$build"
export KVLO_WINEPREFIX="$work/prefix"
# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"

fail() {
  echo "setup-test: $*" >&2
  exit 1
}
step() { echo "== $*"; }
wine() { "$KVLO_WINE64" "$@" </dev/null; }
winpath() { echo "Z:${1//\//\\}"; }

started=()
cleanup() {
  kvlo_stop_wine
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

kvlo_stop_wine
rm -rf "$work"
mkdir -p "$work"
step "fresh prefix $WINEPREFIX"
kvlo_start_wine_server || fail "no wine server"
kvlo_start_desktop || fail "no virtual desktop"

user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
# The per-user install of earlier builds.
old_dir="$user_dir/AppData/Local/Programs/Zorvik Kavlo"
old_win='C:\users\'"$(id -un)"'\AppData\Local\Programs\Zorvik Kavlo'
old_shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Zorvik Kavlo.lnk"
old_uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZorvikKavlo'
old_app_paths_key='HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\kvlo.exe'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
# The install for the machine.
install_dir="$WINEPREFIX/drive_c/Program Files/Zorvik Kavlo"
install_win='C:\Program Files\Zorvik Kavlo'
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Zorvik Kavlo.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZorvikKavlo'
app_paths_key='HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\kvlo.exe'
driver="$build/kvlo_driver.exe"

# reg_value KEY NAME: the value's data ("" for the default value), or fails.
reg_value() {
  local out
  if [ -z "$2" ]; then
    out=$(wine reg query "$1" /ve 2>/dev/null | tr -d '\r') || return 1
  else
    out=$(wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r') || return 1
  fi
  sed -n 's/^ *[^ ].*REG_[A-Z_]* *//p' <<<"$out" | head -n 1
}
expect_value() {
  local got
  got=$(reg_value "$1" "$2") || fail "no value '$2' under $1"
  [ "$got" = "$3" ] || fail "$1 '$2' is '$got', expected '$3'"
}
expect_no_key() {
  if wine reg query "$1" >/dev/null 2>&1; then fail "$1 is still there"; fi
}
# The program's folder the helpers below use: the per-user one first, the
# machine's once this build is installed.
program_win=$old_win
# cli ARGS...: the installed runner; cli_in LOCALE ARGS...: the same in the
# Unix locale LOCALE (Wine takes the user's language from LC_ALL).
cli() { wine "$program_win\\kvlocli.exe" "$@" | tr -d '\r'; }
cli_in() {
  local locale=$1
  shift
  env LC_ALL="$locale" "$KVLO_WINE64" "$program_win\\kvlocli.exe" "$@" </dev/null | tr -d '\r'
}
# start_program [ENV...]: the installed kvlo.exe, as the logon task starts it
# but with its window shown.
start_program() {
  env "$@" "$KVLO_WINE64" "$program_win\\kvlo.exe" </dev/null >/dev/null 2>&1 &
  started+=($!)
  wine "$driver" wait-window || fail "the installed program shows no window"
}
# count TEXT: how many records of the history (in English) hold TEXT.
count() { cli history | grep -c "$1" || true; }
# wait_history TEXT N: until more than N records hold TEXT (a pass the job
# starts may come between, so the newest record is not what is looked at).
wait_history() {
  for _ in $(seq 1 100); do
    if [ "$(count "$1")" -gt "$2" ]; then return 0; fi
    sleep 0.2
  done
  cli history || true
  fail "no new record '$1' in the history"
}
install() {
  wine "$(winpath "$1")" /S || fail "$(basename "$1") /S failed"
}
# close_program: the running program closed as a user closes it.
close_program() {
  local ended
  ended=$(count "Program ended")
  wine "$driver" close-yes || fail "the program did not close"
  wait_history "Program ended" "$ended"
}
version=$(sed -n 's/.*VERSION "\([0-9.]*\)".*/\1/p' "$build/generated/version.nsh" | head -n 1)

step "silent per-user install, as earlier builds made it"
install "$build/tests/kvlo-setup-2.9.0.exe"
for f in kvlo.exe kvlocli.exe kvlors.dll de-DE/kvlors.dll uninstall.exe; do
  [ -f "$old_dir/$f" ] || fail "$f was not installed per user"
done
[ -f "$old_shortcut" ] || fail "no per-user Start-menu shortcut"
expect_value "$old_app_paths_key" Path "$old_win"
expect_value "$run_key" "Zorvik Kavlo" "\"$old_win\\kvlo.exe\" /S"
expect_value "$old_uninstall_key" DisplayVersion "2.9.0"

step "the per-user program saves a job"
devices=$(cli devices) || fail "kvlocli devices failed"
volume=$(sed -n 's/^.*(C:).*\[\(\\\\?\\Volume{[0-9a-fA-F-]*}\\\)\]$/\1/p' <<<"$devices" | head -n 1)
[ -n "$volume" ] || fail "no volume GUID path for C: in: $devices"
mkdir -p "$WINEPREFIX/drive_c/setup-source"
echo "a file to save" >"$WINEPREFIX/drive_c/setup-source/file.txt"
# start_text: the start button's text once the window answers (a window that
# has just opened may still be filling its device list).
start_text() {
  local text=""
  for _ in $(seq 1 60); do
    text=$(wine "$driver" text 1009 | tr -d '\r')
    if [ -n "$text" ]; then break; fi
    sleep 0.5
  done
  printf '%s' "$text"
}
# write_job DIR START_EVENT: an add job from C:\setup-source to C: (4: when
# the target is attached, 2: daily) in DIR, with the extended page shown.
write_job() {
  printf '%s\r\n' "<device_path>$volume</device_path>" "<device_desc>Wine drive C:</device_desc>" \
    "<instruction>2</instruction>" "<parameter>2</parameter>" "<display_settings>2</display_settings>" \
    '<criteria>C:\setup-source\*</criteria>' '<subfolder>setup-backup</subfolder>' \
    "<start_event>$2</start_event>" "<recur>1</recur>" >"$1/instructions.config"
}
write_job "$old_dir" 4
start_program
wine "$driver" save || fail "no save"
wait_history "Settings saved" 0
cp "$old_dir/instructions.config" "$work/job-before"
records_before=$(cli history | grep -c .)
started_before=$(count "Program started")

step "silent install of this build over the running per-user program"
install "$build/kvlo-setup.exe"
program_win=$install_win
for f in kvlo.exe kvlocli.exe kvlors.dll de-DE/kvlors.dll uninstall.exe; do
  [ -f "$install_dir/$f" ] || fail "$f was not installed"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut for all users"
expect_value "$app_paths_key" "" "$install_win\\kvlo.exe"
expect_value "$app_paths_key" Path "$install_win"
expect_value "$uninstall_key" DisplayName "Zorvik Kavlo"
expect_value "$uninstall_key" DisplayVersion "$version"
expect_value "$uninstall_key" Publisher "Zorvik"
expect_value "$uninstall_key" DisplayIcon "$install_win\\kvlo.exe,0"
expect_value "$uninstall_key" QuietUninstallString "\"$install_win\\uninstall.exe\" /S"
size=$(reg_value "$uninstall_key" EstimatedSize) || fail "no EstimatedSize"
[ $((size)) -gt 100 ] || fail "EstimatedSize is $size KB"
# The per-user copy is gone, its job and history taken over.
cmp -s "$install_dir/instructions.config" "$work/job-before" || fail "the job was not taken over"
# The history stays with its user: none of its records (which any of the
# user's processes could have written) reaches the elevated program's, whose
# first record is the taken-over job's save.
[ "$(count "Settings saved")" -eq 1 ] || fail "the history was taken over: $(cli history)"
[ "$(count "Program started")" -eq 0 ] || fail "the history was taken over: $(cli history)"
grep -q 'event id="2"' "$old_dir/history.event" || fail "the per-user program was not ended in order"
left=$(cd "$old_dir" && ls -A | tr '\n' ' ')
[ "$left" = "history.event " ] || fail "the per-user folder holds more than its history: $left"
[ ! -e "$old_shortcut" ] || fail "the per-user shortcut is still there"
expect_no_key "$old_app_paths_key"
expect_no_key "$old_uninstall_key"
if reg_value "$run_key" "Zorvik Kavlo" >/dev/null; then fail "the per-user logon entry is still there"; fi
# The task that starts the program at logon, as the scheduler gives it back.
# Wine's Task Scheduler 2.0 keeps a task's name, author and description but
# drops its triggers, principal and actions (LogonTaskTest checks what the
# setup hands over); on Windows the trigger, the action and the run level
# are read back here too.
task=$(wine "$driver" logon-task | tr -d '\r') || fail "no task starts the program at logon"
grep -q "<Description>5E1C9A37-0B6D-4F28-A3E4-91D7C2B05F68</Description>" <<<"$task" ||
  fail "the logon task is not the program's: $task"
if grep -q "<LogonTrigger>" <<<"$task"; then
  grep -q "<RunLevel>HighestAvailable</RunLevel>" <<<"$task" || fail "the logon task runs without the highest rights"
  grep -q "<Command>$install_win\\\\kvlo.exe</Command>" <<<"$task" || fail "the logon task starts another program"
fi
# The program ran: the setup started it again, as the logon task would.
# Started again only through the logon task, as the user it is installed
# for, never with the setup program's own token: Wine's scheduler cannot
# run a task, so here the program is not started at all.
sleep 3
[ "$(count "Program started")" -eq 0 ] || fail "the setup program started the program itself"
start_program

step "an existing folder that others may change is refused"
mkdir -p "$WINEPREFIX/drive_c/kvlo-open"
if wine "$(winpath "$build/kvlo-setup.exe")" /S '/D=C:\kvlo-open'; then
  fail "the setup installed into a folder others may change"
fi
[ ! -e "$WINEPREFIX/drive_c/kvlo-open/kvlo.exe" ] || fail "kvlo.exe was put into the open folder"
wine "$driver" wait-window || fail "the refused setup ended the running program"

step "silent update over the running program"
cp "$install_dir/instructions.config" "$work/job-before"
records_before=$(cli history | grep -c .)
started_before=$(count "Program started")
ended=$(count "Program ended")
install "$build/kvlo-setup.exe"
wait_history "Program ended" "$ended"
start_program
wait_history "Program started" "$started_before"
cmp -s "$install_dir/instructions.config" "$work/job-before" || fail "the job was changed"
[ "$(cli history | grep -c .)" -gt "$records_before" ] || fail "the history lost records"
close_program

step "German with a German locale"
start_program LC_ALL=de_DE.UTF-8
text=$(start_text)
[ "$text" = "&Sicherung starten" ] || fail "the window is not German: start button '$text'"
mkdir -p "$build/screenshots"
# shoot NAME [RECT]: the main window (or the place RECT) as NAME.png.
shoot() {
  local rect=${2:-}
  [ -n "$rect" ] || rect=$(wine "$driver" rect | tr -d '\r')
  sleep 1
  import -window root -crop "$rect" +repage "$build/screenshots/$1.png" || fail "no screenshot $1"
}
shoot german-main-window
wine "$driver" click 1001 || fail "no Add button"
rect=$(wine "$driver" dialog-rect | tr -d '\r')
[ -n "$rect" ] || fail "the criteria dialog did not show"
wine "$driver" dialog-set 1010 'C:\setup-source\*.txt' || fail "the criteria dialog has no field"
shoot german-criteria-dialog "$rect"
wine "$driver" dialog-cancel || fail "the criteria dialog did not close"
# The tabs: standard, extended, start, history.
for page in 1:german-extended-page 2:german-page 3:german-history-page; do
  wine "$driver" page "${page%%:*}" || fail "no page ${page%%:*}"
  sleep 1
  shoot "${page#*:}"
done
saved=$(count "Settings saved")
wine "$driver" save || fail "no save"
wait_history "Settings saved" "$saved"
# The runner's own lines and the texts it takes from the library, in German
# and, for a language without a library, in English: locale, arguments, the
# start of a line it must print. The run's target is never present (after
# the screenshots, so that the history page shows no failed pass).
printf '%s\r\n' '<device_path>\\?\Volume{11111111-2222-3333-4444-555555555555}\</device_path>' \
  '<instruction>2</instruction>' '<criteria>C:\setup-source\*</criteria>' \
  '<start_event>4</start_event>' >"$work/absent-target.config"
absent_job=$(winpath "$work/absent-target.config")
while IFS='|' read -r locale arguments expected; do
  read -ra argv <<<"${arguments//JOB/$absent_job}"
  out=$(cli_in "$locale" "${argv[@]}" 2>&1 || true)
  grep -q "^$expected" <<<"$out" || fail "kvlocli ${arguments} in $locale: no '$expected' in: $out"
done <<'CASES'
de_DE.UTF-8|history|.*  Programm beendet
de_DE.UTF-8|help|Aufruf: kvlocli run
de_DE.UTF-8|history --last 0|kvlocli: --last braucht eine ganze Zahl
de_DE.UTF-8|run --look-once --job JOB|Ergebnis 0xC000000E Das Sicherungsgerät
fr_FR.UTF-8|history|.*  Program ended
fr_FR.UTF-8|help|usage: kvlocli run
fr_FR.UTF-8|history --last 0|kvlocli: --last needs a whole number
fr_FR.UTF-8|run --look-once --job JOB|result 0xC000000E The backup device
CASES

step "English where the program has no library for the language"
close_program
start_program LC_ALL=ja_JP.UTF-8
text=$(start_text)
[ "$text" = "&Start backup" ] || fail "the window is not English: start button '$text'"

step "a task left behind by a program that did not end in order"
close_program
# A daily job: the running program keeps a scheduled task for it.
write_job "$install_dir" 2
cp "$install_dir/instructions.config" "$work/job-before"
start_program
# The timed task (Task Scheduler 2.0, \Zorvik Kavlo\Zorvik Kavlo), found by
# its marker; Wine keeps its name and description only.
timed_task() {
  local xml
  xml=$(wine "$driver" timed-task 2>/dev/null | tr -d '\r') || return 1
  grep -q "<Description>4D73F2C1-F096-43E9-B031-EA324544C43B</Description>" <<<"$xml"
}
for _ in $(seq 1 100); do
  ! timed_task || break
  sleep 0.2
done
timed_task || fail "the program made no scheduled task for a daily job"
# The program is cut off (as by a crash, the one way it leaves its task).
kill -KILL "${started[-1]}"
sleep 2
timed_task || fail "the task went with the program"

step "silent uninstall (the runner removes the logon task and the task left behind)"
wine "$install_win\\uninstall.exe" /S || fail "uninstall.exe /S failed"
# The uninstaller runs from a copy in the temporary folder: wait for it.
for _ in $(seq 1 150); do
  [ -e "$install_dir/uninstall.exe" ] || break
  sleep 0.2
done
for f in kvlo.exe kvlocli.exe kvlors.dll de-DE uninstall.exe; do
  [ ! -e "$install_dir/$f" ] || fail "$f is still installed"
done
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
expect_no_key "$app_paths_key"
expect_no_key "$uninstall_key"
if wine "$driver" logon-task >/dev/null 2>&1; then fail "the logon task is still there"; fi
cmp -s "$install_dir/instructions.config" "$work/job-before" || fail "the job was not kept"
[ -s "$install_dir/history.event" ] || fail "the history was not kept"
if timed_task; then fail "the program's scheduled task is still there"; fi
step "done"
