#!/usr/bin/env bash
# How long the source control takes to stop and to restart the stand-in host (mtsim with
# QuillPlugin), through srcctl:
#   stop (exit flag)   the plug-in sees the flag within its 50 ms poll and the host closes in order
#   stop (terminate)   a host that ignores the close command, killed after "ShutdownTimeout" (1 s)
#   restart            flag stop of the old host, start of a new one, until its presence block
#   start              from nothing to the new host's presence block
#   bench/source_stop_time.sh [BUILD_DIR] [ROUNDS]      (default build/, 5 rounds)
# Each srcctl command is timed from its start to its exit; the median and the worst are printed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
rounds="${2:-5}"

cmake --build "$build" --target srcctl mtsim QuillPlugin e2e_data >/dev/null
bin="$build/bin"
data="$build/tests/e2e/data"
work="$(mktemp -d /tmp/qm_srcstop_XXXXXX)"
cleanup() {
  "$bin/srcctl" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mt" "$work/Sources/MyTheatre" "$work/run"
cp "$data/channels.mdb" "$work/mt/"
printf '[Frequencies]\r\n' >"$work/Sources/MyTheatre/frequencies.ini"
export QUILLMARSH_REGISTRY="$work/quillmarsh.reg"
export QUILLMARSH_RUNTIME_DIR="$work/run"
export QUILLMARSH_PREFIX="$work/prefix"

configure() {  # ignore-close (0/1)
  cat >"$work/quillmarsh.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]
"Install path"="$work"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]
"Executable"="$bin/mtsim"
"ExecutableDir"="$work/mt"
"ShutdownTimeout"=dword:00000001
"StartupTimeout"=dword:0000000a
"FrequencyMapFile"="frequencies.ini"
"Log file"="quillplugin.log"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\EPG]
"EPGParsingEnabled"=dword:00000000
REG
  printf 'plugin=%s\nchannel=0\nsocket=%s\ntransponder=%s\nignore-close=%s\n' \
    "$build/lib/QuillPlugin.so" "$work/mtsim.sock" "$data/e2e-tp1.ts" "$1" >"$work/mt/mtsim.conf"
}

# Milliseconds that one srcctl command takes; fails the script when the command fails.
timed() {
  local start end
  start=$(date +%s%N)
  "$bin/srcctl" "$@" >>"$work/srcctl.out" 2>&1 || { cat "$work/srcctl.out" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

summary() {  # label, values...
  local label="$1"
  shift
  printf '%-20s' "$label"
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf " median %5d ms   worst %5d ms   (%d rounds)\n", v[int((NR + 1) / 2)], v[NR], NR }'
}

configure 0
starts=() stops=() restarts=()
for _ in $(seq "$rounds"); do
  starts+=("$(timed start)")
  restarts+=("$(timed restart)")
  stops+=("$(timed stop)")
done
configure 1
kills=()
for _ in $(seq "$rounds"); do
  timed start >/dev/null
  kills+=("$(timed stop)")
done
grep -q "Source has been terminated" "$work/srcctl.out" || { echo "no host was terminated" >&2; exit 1; }
summary "start" "${starts[@]}"
summary "restart" "${restarts[@]}"
summary "stop (exit flag)" "${stops[@]}"
summary "stop (terminate)" "${kills[@]}"
