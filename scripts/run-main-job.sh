#!/usr/bin/env bash
# The main job: a stub run of the windowed updater against the local update
# service. Builds the updater, starts scripts/update-service.py on 127.0.0.1
# (its package is the project's test installer, so that the installer the
# updater opens at the end is a real Windows program), runs
# HalvernBrowser.Windows.Updater.exe without arguments under Wine with
# HALVERN_API_BASE pointing at the service, prints the status words the
# window showed, captures a screenshot while the download runs, and checks
# that the proven installer was opened and the window closed by itself.
#
# Without DISPLAY the script runs its own Xvfb. HALVERN_BUILD_DIR names
# another configured build tree to use instead of build/ (then only the
# needed targets are built there).
set -euo pipefail
# set -e alone would end the script without a word: name the step that failed.
trap 'status=$?; echo "run-main-job.sh: line $LINENO: \"$BASH_COMMAND\" failed (exit $status)" >&2' ERR
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if [ -n "${HALVERN_BUILD_DIR:-}" ]; then
  build="$(cd "$HALVERN_BUILD_DIR" && pwd)"
  if ! output="$(cmake --build "$build" --target HalvernBrowser.Windows.Updater test-installer 2>&1)"; then
    printf '%s\n' "$output" >&2
    echo "run-main-job.sh: the build in $build failed" >&2
    exit 1
  fi
else
  build="$root/build"
  scripts/build.sh
fi
updater="$build/bin/HalvernBrowser.Windows.Updater.exe"
installer_program="$build/bin/test-installer.exe"
for file in "$build/wine-run.sh" "$updater" "$installer_program"; do
  [ -f "$file" ] || { echo "missing in $build: $file" >&2; exit 1; }
done

work="$build/main-job"
rm -rf "$work"
mkdir -p "$work"

service_pid=""
xvfb_pid=""
updater_pid=""
cleanup() {
  if [ -n "$updater_pid" ]; then kill "$updater_pid" 2>/dev/null || true; fi
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  for number in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] || break
  done
  Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$number"
  for _ in $(seq 1 50); do
    [ -e "/tmp/.X11-unix/X$number" ] && break
    sleep 0.1
  done
  echo "display: Xvfb $DISPLAY"
fi

# The package is the test installer; paced so that the download takes a few
# seconds and shows progress.
python3 scripts/update-service.py --info "$work/service.json" --package-file "$installer_program" \
  --version 1.0.0 --rate $((256 * 1024)) --stable-delay 0.5 2>"$work/service.log" >/dev/null &
service_pid=$!
for _ in $(seq 1 100); do
  [ -f "$work/service.json" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$work/service.log" >&2
    echo "run-main-job.sh: the update service ended at its start (log: $work/service.log)" >&2
    exit 1
  fi
  sleep 0.1
done
[ -f "$work/service.json" ] || { echo "the update service did not start" >&2; exit 1; }
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/service.json" "$1"; }
api_base="$(field apiBase)"
sha256="$(field sha256)"

# Wine sees the Linux file system as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# The opened installer leaves a note of its start (see tests/helpers/TestInstaller.cpp).
printf 'record-args %s\nrecord-cwd %s\n' "$(winpath "$work/installer-args.txt")" "$(winpath "$work/installer-cwd.txt")" \
  >"$work/installer.script"

# Create the prefix first, so that its per-user folder can be found.
if ! output="$("$build/wine-run.sh" cmd /c exit 0 2>&1)"; then
  printf '%s\n' "$output" >&2
  echo "run-main-job.sh: Wine could not run a program in $build/wineprefix" >&2
  exit 1
fi
local_data=""
for folder in "$build"/wineprefix/drive_c/users/*/AppData/Local; do
  case "$folder" in
    */users/Public/*) ;;
    *) if [ -d "$folder" ]; then local_data="$folder"; break; fi ;;
  esac
done
[ -n "$local_data" ] || { echo "run-main-job.sh: no per-user folder in $build/wineprefix" >&2; exit 1; }
updates="$local_data/HalvernBrowser.Avalonia/Updates"
# A fresh updates root, so that the run downloads instead of reusing an earlier installer.
rm -rf "$updates"

echo "update service: $api_base"
echo "package: test-installer.exe, sha256 $sha256"
echo "running: HALVERN_API_BASE=$api_base HalvernBrowser.Windows.Updater.exe"
HALVERN_API_BASE="$api_base" HALVERN_TEST_INSTALLER_SCRIPT="$(winpath "$work/installer.script")" \
  "$build/wine-run.sh" "$updater" >"$work/updater.out" 2>&1 &
updater_pid=$!

# The status records the window polls, as they are written, and one
# screenshot while the download is under way.
python3 - "$updates/current-status.json" "$updater_pid" "$work/states.txt" "$work/screenshot.png" <<'PY'
import json, os, subprocess, sys, time
path, pid, words_file, shot = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
seen, last, captured = [], None, False
began = time.monotonic()
def capture():
    global captured
    captured = subprocess.run(["import", "-window", "root", shot], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
def poll():
    global last
    try:
        with open(path, encoding="utf-8") as handle:
            status = json.load(handle)
    except (OSError, ValueError):
        return
    record = (status["state"], status["message"], status["bytesDownloaded"], status["totalBytes"], status["error"])
    # One line per state, message or error, and per tenth of the download.
    shown = record[:2] + (int(status["progress"] // 10),) + record[4:]
    if shown != last:
        last = shown
        if not seen or seen[-1] != record[0]:
            seen.append(record[0])
        text = "  %-12s %s %d/%d (%s%%)" % (record[0], record[1], record[2], record[3], status["progress"])
        if record[4]:
            text += " error: " + record[4]
        print(text, flush=True)
    # The window fades in quickly; wait until some bytes are shown.
    if not captured and record[0] == "downloading" and status["progress"] >= 30:
        capture()
def running():
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False
while running() and time.monotonic() - began < 180:
    poll()
    time.sleep(0.02)
poll()
if not captured:
    capture()
open(words_file, "w").write(" ".join(seen) + "\n")
PY
code=0
wait "$updater_pid" || code=$?
updater_pid=""

installer="$updates/1.0.0/HalvernBrowser-Setup-1.0.0.exe"
echo "updater exit code: $code"
echo "status words seen: $(cat "$work/states.txt")"
[ -f "$work/screenshot.png" ] && echo "screenshot: $work/screenshot.png"
ok=1
if [ -f "$installer" ] && [ "$(sha256sum "$installer" | cut -d' ' -f1)" = "$sha256" ]; then
  echo "proven installer: $installer"
  echo "             (Wine: $(printf 'C:%s' "${installer#*/drive_c}" | tr / '\\'))"
else
  echo "no proven installer; see $updates/updater.log" >&2
  ok=0
fi
if [ -f "$work/installer-cwd.txt" ]; then
  echo "installer opened through the shell in: $(tr -d '\r\n' <"$work/installer-cwd.txt")"
else
  echo "the installer was not opened" >&2
  ok=0
fi
if [ "$code" -ne 0 ]; then
  echo "the updater ended with exit code $code; its output: $work/updater.out" >&2
  ok=0
fi
[ "$ok" -eq 1 ] || exit 1
echo "the window closed by itself after opening the installer"
