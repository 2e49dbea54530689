#!/usr/bin/env bash
# Zap time and CPU cost of the whole chain in the stand-in host.
#   bench/zap_time.sh [BUILD_DIR] [SECONDS]
# 1. Zap time: a scriptable sink asks for channels in turn (two transponders, so every change
#    really retunes); for each request the time from the request to the sink's first packet of
#    the new channel is printed with the host's tuning delay subtracted (what is left is the
#    plug-in's own share: channel changer, "/SET /CHID" process, stream information, converter).
# 2. CPU: mtsim + QuillPlugin + a file sink (FileSink.so when built, else the scriptable sink,
#    which writes its "OutputFile" the same way) streaming a 15 Mbit/s channel for SECONDS
#    (default 10); CPU seconds per second of stream from /proc/PID/stat (user + system), read
#    once streaming runs, so start-up is not counted.
# Needs the build targets mtsim muxgen mdbgen QuillPlugin E2EScriptSink e2e_data (built here).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
seconds="${2:-10}"
tuning_delay=300
rounds=6

cmake --build "$build" --target mtsim muxgen mdbgen QuillPlugin E2EScriptSink e2e_data >/dev/null
if cmake --build "$build" --target FileSink >/dev/null 2>&1 && [ -f "$build/lib/FileSink.so" ]; then
  file_sink="$build/lib/FileSink.so"
else
  file_sink="$build/lib/E2EScriptSink.so"
fi
bin="$build/bin"
lib="$build/lib"
data="$build/tests/e2e/data"
work="$(mktemp -d /tmp/qm_zap_XXXXXX)"
host=""
cleanup() {
  if [ -n "$host" ] && kill -0 "$host" 2>/dev/null; then
    kill -TERM "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

heavy="$data/e2e-15mbit.ts"
[ -s "$heavy" ] || "$bin/muxgen" --quiet --cache "$build/muxgen-cache" \
  "$here/tests/e2e/transponders/e2e-15mbit.json" "$heavy"
mkdir -p "$work/mt" "$work/Sources/MyTheatre" "$work/Sinks/Z" "$work/run" "$work/prefix"
"$bin/mtsim" scan --out "$work/mt/channels.mdb" --json "$work/mt/channels.json" \
  "$data/e2e-tp1.ts" "$data/e2e-tp2.ts" "$heavy" >/dev/null
chid() { grep -o "\"CHID\": [0-9]*, \"Name\": \"$1\"" "$work/mt/channels.json" | grep -o '[0-9]*' | head -1; }
printf '[Frequencies]\r\n474000 = %s\r\n482000 = %s\r\n490000 = %s\r\n530000 = %s\r\n\r\n[EPGScanList]\r\n' \
  "$(chid 'E2E Alpha')" "$(chid 'E2E Beta')" "$(chid 'E2E Gamma')" "$(chid 'E2E Heavy')" \
  >"$work/Sources/MyTheatre/frequencies.ini"

# start_host SINK_DLL FREQUENCY: registry for one sink "Z", then mtsim in the background.
start_host() {
  cp "$1" "$work/Sinks/Z/"
  cat >"$work/quillmarsh.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]
"Install path"="$work"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]
"Executable"="$bin/mtsim"
"ExecutableDir"="$work/mt"
"FrequencyMapFile"="frequencies.ini"
"Log file"="quillplugin.log"
"ChChangeTimeout"=dword:00000005
"WaitForSignalTimeout"=dword:00000005

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\EPG]
"EPGParsingEnabled"=dword:00000000

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\Z]
"Active"=dword:00000001
"SinkControl"="$(basename "$1")"
"Frequency"=dword:$(printf '%08x' "$2")
"OutputFile"="$work/z.ts"
"EventsFile"="$work/z.events"
"ControlSocket"="$work/z.sock"
REG
  rm -f "$work/z.ts" "$work/z.events"
  QUILLMARSH_REGISTRY="$work/quillmarsh.reg" QUILLMARSH_RUNTIME_DIR="$work/run" \
    QUILLMARSH_PREFIX="$work/prefix" MTSIM_SOCKET="$work/mtsim.sock" \
    "$bin/mtsim" --plugin "$lib/QuillPlugin.so" --tuning-delay "$tuning_delay" --channel 0 \
    "$data/e2e-tp1.ts" "$data/e2e-tp2.ts" "$heavy" >"$work/mtsim.out" 2>&1 &
  host=$!
}
stop_host() {
  kill -TERM "$host"
  wait "$host" || true
  host=""
}
wait_for() {  # wait_for FILE PATTERN
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "zap_time: timed out waiting for '$2' in $1" >&2
  cat "$work/mtsim.out" >&2
  exit 1
}
control() {  # control COMMAND: one line to the sink's control socket, prints the reply
  perl -MIO::Socket::UNIX -e '
    my $s = IO::Socket::UNIX->new(Peer => $ARGV[0]) or die "zap_time: $ARGV[0]: $!\n";
    print $s "$ARGV[1]\n";
    my $reply = <$s>;
    print $reply;' "$work/z.sock" "$1"
}

echo "zap time (request to first packet of the new channel, tuning delay ${tuning_delay} ms subtracted)"
start_host "$lib/E2EScriptSink.so" 0
wait_for "$work/z.events" '^Start'
for _ in $(seq 1 100); do
  [ -S "$work/z.sock" ] && break
  sleep 0.05
done
frequencies=(474000000 490000000 482000000)
for i in $(seq 1 "$rounds"); do
  f="${frequencies[$(((i - 1) % 3))]}"
  result="$(control "change $f $work/segment$i.ts")"
  [ "$result" = "1" ] || { echo "zap_time: change to $f failed ($result)" >&2; exit 1; }
  sleep 0.5
done
stop_host
zaps=$(grep '^FirstTS' "$work/z.events" | awk -v d="$tuning_delay" '{ printf "%.1f\n", $2 - d }')
echo "$zaps" | awk '{ printf "  change %d: %7.1f ms\n", NR, $1 }'
echo "$zaps" | sort -n | awk '{ v[NR] = $1 } END { printf "  median %.1f ms, max %.1f ms over %d changes\n", v[int((NR + 1) / 2)], v[NR], NR }'

echo "CPU of mtsim + QuillPlugin + $(basename "$file_sink") on a 15 Mbit/s channel, ${seconds} s"
start_host "$file_sink" 530000000
for _ in $(seq 1 300); do
  [ -s "$work/z.ts" ] && break
  sleep 0.05
done
[ -s "$work/z.ts" ] || { echo "zap_time: the file sink got no stream" >&2; cat "$work/mtsim.out" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$host/stat"; }
c0=$(cpu); b0=$(stat -c %s "$work/z.ts"); t0=$(date +%s.%N)
sleep "$seconds"
c1=$(cpu); b1=$(stat -c %s "$work/z.ts"); t1=$(date +%s.%N)
stop_host
awk -v c="$((c1 - c0))" -v hz="$ticks" -v b="$((b1 - b0))" -v t0="$t0" -v t1="$t1" 'BEGIN {
  t = t1 - t0
  printf "  %.3f CPU s per second of stream (%.1f %% of one core), sink received %.2f Mbit/s\n",
         c / hz / t, 100 * c / hz / t, 8 * b / t / 1e6 }'
