#!/usr/bin/env bash
# Duration of a programme-guide scan over the demo transponders, per channel, against the
# schedule repetition period of the input.
#   bench/epg_scan_time.sh [BUILD_DIR] [TRANSPONDER.ts ...]
# The host plays the demo transponders (or the files given; their EIT schedule repetition period
# is read from the demo descriptions, 2 s, or given as EIT_PERIOD_S); the plug-in scans every
# mapped frequency with the demo's guide timeouts (no data 10 s, channel 30 s), starting 1 s
# after start-up. Each log line is stamped when the log file shows it (the log thread writes
# every 100 ms). Per tuned frequency: seconds from the confirmed channel change to the end of
# that channel (completed / no data / timed out), and that time in repetition periods. Goal:
# at most two periods per channel.
# Needs the build targets mtsim muxgen mdbgen QuillPlugin (built here).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
shift || true
cmake --build "$build" --target mtsim muxgen mdbgen QuillPlugin >/dev/null
bin="$build/bin"
lib="$build/lib"
work="$(mktemp -d /tmp/qm_epgscan_XXXXXX)"
host=""
tailer=""
cleanup() {
  [ -n "$tailer" ] && kill "$tailer" 2>/dev/null || true
  if [ -n "$host" ] && kill -0 "$host" 2>/dev/null; then
    kill -TERM "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

transponders=("$@")
period="${EIT_PERIOD_S:-}"
if [ "${#transponders[@]}" -eq 0 ]; then
  for desc in "$here"/examples/demo-transponders/*.json; do
    out="$work/$(basename "$desc" .json).ts"
    "$bin/muxgen" --quiet --cache "$build/muxgen-cache" "$desc" "$out"
    transponders+=("$out")
    p=$(grep -o '"eit_schedule_period_s": *[0-9.]*' "$desc" | grep -o '[0-9.]*$')
    period="${period:-$p}"
  done
fi
period="${period:-2}"
mkdir -p "$work/mt" "$work/Sources/MyTheatre" "$work/run" "$work/listings"
"$bin/mtsim" scan --out "$work/mt/channels.mdb" --mdbgen "$bin/mdbgen" --json "$work/mt/channels.json" \
  "${transponders[@]}" >/dev/null
chids=($(grep -o '"CHID": [0-9]*' "$work/mt/channels.json" | grep -o '[0-9]*$'))
{
  printf '[Frequencies]\r\n'
  i=0
  for chid in "${chids[@]}"; do printf '%d = %d\r\n' $((474000 + 8000 * i)) "$chid"; i=$((i + 1)); done
  printf '\r\n[EPGScanList]\r\n'
  i=0
  for chid in "${chids[@]}"; do printf '%d = \r\n' $((474000 + 8000 * i)); i=$((i + 1)); done
} >"$work/Sources/MyTheatre/frequencies.ini"
cat >"$work/q.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]
"Install path"="$work"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]
"Executable"="$bin/mtsim"
"ExecutableDir"="$work/mt"
"FrequencyMapFile"="frequencies.ini"
"Log file"="quillplugin.log"
"Log level"=dword:00000002

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\EPG]
"EPGListingsDir"="$work/listings"
"EPGStartParsingTimeout"=dword:00000001
"EPGNoDataTimeout"=dword:0000000a
"EPGParsingTimeout"=dword:0000001e
"EPGRescanTimeout"=dword:00000e10
REG
log="$work/Sources/MyTheatre/quillplugin.log"
stamped="$work/stamped.log"
QUILLMARSH_REGISTRY="$work/q.reg" QUILLMARSH_RUNTIME_DIR="$work/run" QUILLMARSH_PREFIX="$work/prefix" \
  MTSIM_SOCKET="$work/mtsim.sock" \
  "$bin/mtsim" --plugin "$lib/QuillPlugin.so" --channel 0 "${transponders[@]}" >"$work/mtsim.out" 2>&1 &
host=$!
for _ in $(seq 1 100); do [ -f "$log" ] && break; sleep 0.1; done
(tail -n +1 -F "$log" 2>/dev/null | while IFS= read -r line; do
  printf '%s %s\n' "$(date +%s.%N)" "$line"
done >"$stamped") &
tailer=$!
for _ in $(seq 1 3000); do
  grep -q "EPG scanning is finished" "$stamped" 2>/dev/null && break
  kill -0 "$host" 2>/dev/null || { cat "$work/mtsim.out" >&2; exit 1; }
  sleep 0.1
done
grep -q "EPG scanning is finished" "$stamped" || { echo "no complete scan pass" >&2; exit 1; }

echo "schedule repetition period of the input: ${period} s; ${#chids[@]} mapped channels on ${#transponders[@]} transponders"
awk -v period="$period" '
  /Tuning to frequency/ { match($0, /frequency [0-9-]+/); f = substr($0, RSTART + 10, RLENGTH - 10); tune = $1; ack = "" }
  /ChannelChangeAcqCallback. Channel is changed/ { if (tune != "" && ack == "") ack = $1 }
  /EPGParsingCompleted|NoEPGData. No EPG|EPGParsingTimeoutFunc/ {
    if (tune == "") next
    how = ($0 ~ /EPGParsingCompleted/) ? "completed" : (($0 ~ /NoEPGData/) ? "no data" : "timed out")
    s = $1 - (ack != "" ? ack : tune)
    printf "%-12s %-10s %6.2f s  %5.2f periods  (tuning %.2f s)\n", f, how, s, s / period, (ack != "" ? ack - tune : 0)
    n++; total += s; if (s / period > worst) worst = s / period; tune = ""
  }
  /EPG scanning is finished/ { pass = $1 }
  /Started EPG scanning/ { start = $1 }
  END {
    printf "pass: %.2f s for %d tuned frequencies; worst channel %.2f periods (goal: <= 2)\n", pass - start, n, worst
  }' "$stamped"
echo "listings: $(ls "$work/listings" | wc -l) files"
