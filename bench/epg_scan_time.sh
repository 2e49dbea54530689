#!/usr/bin/env bash
# Duration of a programme-guide scan over the demo transponders, per channel, against the
# schedule repetition period of the input.
#   bench/epg_scan_time.sh [BUILD_DIR] [TRANSPONDER.ts ...]
# The host plays the demo transponders (or the files given; their EIT schedule repetition period
# is read from the demo descriptions, 2 s, or given as EIT_PERIOD_S); the plug-in scans every
# mapped frequency with the demo's guide timeouts (no data 10 s, channel 30 s), starting 1 s
# after start-up. Per tuned frequency: seconds from the confirmed channel change to the end of
# that channel (completed / no data / timed out), and that time in repetition periods. Goal:
# at most two periods per channel.
# Times come from the host's own lines, which it writes at once: a channel begins when the host
# reports it tuned (the plug-in hears of it at that moment) and ends when the scan moves on, i.e.
# the host's next switch (which includes stopping the channel's processing, tens of ms); the
# last one ends at the scan's "finished" line. The plug-in's log says how each channel ended
# (completed / no data / timed out); it is written every 100 ms and its writer keeps ten lines
# between writes, dropping the oldest in a burst (sections that arrive while a channel's
# processing starts each log a warning), so that word may be missing; the times never are.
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
  # The log follower runs in a process group of its own: tail and the stamping loop end with it
  # (a lone kill of the subshell would leave them holding this script's output open). The host's
  # stamping loop ends when the host closes its output.
  [ -n "$tailer" ] && kill -- -"$tailer" 2>/dev/null || true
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
hostlines="$work/host.log"
# Each line prefixed with the time it was read (EPOCHREALTIME: no process per line, so a burst
# is not stamped late; LC_NUMERIC=C keeps the decimal point a point).
stamp() {
  local line
  export LC_NUMERIC=C
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "${line%$'\r'}"; done
}
QUILLMARSH_REGISTRY="$work/q.reg" QUILLMARSH_RUNTIME_DIR="$work/run" QUILLMARSH_PREFIX="$work/prefix" \
  MTSIM_SOCKET="$work/mtsim.sock" \
  "$bin/mtsim" --plugin "$lib/QuillPlugin.so" --channel 0 "${transponders[@]}" \
  > >(stamp >"$hostlines") 2>"$work/mtsim.err" &
host=$!
for _ in $(seq 1 100); do [ -f "$log" ] && break; sleep 0.1; done
# Job control gives the follower its own process group (its id is the group's), for cleanup.
# tail also ends by itself once this script has gone (--pid), should the script be killed.
set -m
(tail -n +1 -F --pid=$$ "$log" 2>/dev/null | stamp >"$stamped") &
tailer=$!
set +m
# A pass takes at most a channel change (10 s) and the parsing limit (30 s) per channel.
limit_s=$((30 + ${#chids[@]} * 45))
for _ in $(seq 1 $((limit_s * 10))); do
  grep -q "EPG scanning is finished" "$stamped" 2>/dev/null && break
  kill -0 "$host" 2>/dev/null || { cat "$hostlines" "$work/mtsim.err" >&2; exit 1; }
  sleep 0.1
done
grep -q "EPG scanning is finished" "$stamped" || { echo "no complete scan pass" >&2; exit 1; }

echo "schedule repetition period of the input: ${period} s; ${#chids[@]} mapped channels on ${#transponders[@]} transponders"
# Host and log lines in time order; host lines are marked "H", log lines "L".
sort -n -s -k1,1 <(sed 's/^\([0-9.]*\) /\1 H /' "$hostlines") <(sed 's/^\([0-9.]*\) /\1 L /' "$stamped") |
  awk -v period="$period" -v chids="${chids[*]}" '
  BEGIN {
    # Channel id -> frequency, as the frequency map was written above.
    n = split(chids, ids, " ")
    for (i = 1; i <= n; i++) freq[ids[i]] = (474000 + 8000 * (i - 1)) * 1000
    k = 0
  }
  # The host is started on no channel: every switch is the scan'"'"'s.
  $2 == "H" && /switching to channel/ {
    if (k > 0 && done[k] == "") done[k] = $1
    k++; chid[k] = $7; asked[k] = $1
  }
  $2 == "H" && / tuned$/ { if (k > 0 && tuned[k] == "") tuned[k] = $1 }
  $2 == "L" && /EPGParsingCompleted|NoEPGData. No EPG|EPGParsingTimeoutFunc/ {
    how = ($0 ~ /EPGParsingCompleted/) ? "completed" : (($0 ~ /NoEPGData/) ? "no data" : "timed out")
    # A log line shows up to about 0.1 s late, so one that comes before the current channel is
    # tuned (which takes longer) tells how the previous channel ended.
    j = (tuned[k] == "" || $1 < tuned[k]) ? k - 1 : k
    if (j > 0 && kind[j] == "") kind[j] = how
  }
  $2 == "L" && /Started EPG scanning/ { start = $1 }
  $2 == "L" && /EPG scanning is finished/ { if (k > 0 && done[k] == "") done[k] = $1; finished = $1; exit }
  END {
    for (i = 1; i <= k; i++) {
      if (tuned[i] == "" || done[i] == "") { printf "%-12s not tuned\n", freq[chid[i]]; continue }
      s = done[i] - tuned[i]
      printf "%-12s %-14s %6.2f s  %5.2f periods  (tuning %.2f s)\n", freq[chid[i]],
        (kind[i] != "" ? kind[i] : "(line lost)"), s, s / period, tuned[i] - asked[i]
      m++; total += s; if (s / period > worst) worst = s / period
    }
    printf "pass: %.2f s; %d tuned frequencies, mean %.2f s, worst channel %.2f periods (goal: <= 2)\n",
      finished - start, m, (m ? total / m : 0), worst
  }'
echo "listings: $(ls "$work/listings" | wc -l) files"
