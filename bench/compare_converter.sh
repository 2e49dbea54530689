#!/usr/bin/env bash
# Converter throughput side by side with ffmpeg's remux of the same program stream and with a
# plain memcpy of the same bytes, in one run on this machine.
#   bench/compare_converter.sh [build-folder] [seconds-of-input] [repetitions]
# Makes a program stream (MPEG-2 video + MP2, ffmpeg "vob") and an audio-only transport stream,
# times "ffmpeg -f mpeg -i in.mpg -c copy -f mpegts /dev/null" on the program stream, runs
# converter_bench on both inputs and prints the medians and the ratios against the targets
# (>= 25x ffmpeg, >= 15 % of memcpy).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
seconds="${2:-60}"
reps="${3:-5}"
bench="$build/bin/converter_bench"
[ -x "$bench" ] || { echo "compare_converter: $bench not built (ninja -C $build converter_bench)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "compare_converter: ffmpeg not installed" >&2; exit 1; }

work="$(mktemp -d /tmp/qm_compare_XXXXXX)"
trap 'rm -rf "$work"' EXIT
ps="$work/in.mpg"
radio="$work/radio.ts"

echo "compare_converter: making ${seconds} s of input in $work"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=720x576:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
  -c:v mpeg2video -b:v 6M -minrate 6M -maxrate 6M -bufsize 1835k -c:a mp2 -b:a 192k -f vob "$ps"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
  -c:a mp2 -b:a 192k -f mpegts -mpegts_pmt_start_pid 0x100 -mpegts_start_pid 0x101 "$radio"
bytes=$(stat -c %s "$ps")

# Both sides are measured in CPU time (user + system), so other load on the machine does not
# bend the ratio; ffmpeg's -c copy remux runs on one thread, as the converter does.
ffmpeg_rates=()
TIMEFORMAT='%3U %3S'
for ((i = 0; i < reps; i++)); do
  cpu=$({ time ffmpeg -nostdin -v error -f mpeg -i "$ps" -c copy -f mpegts -y /dev/null; } 2>&1)
  ffmpeg_rates+=("$(echo "$cpu" | awk -v b="$bytes" '{ printf "%.0f", b / ($1 + $2) }')")
done
ffmpeg_median=$(printf '%s\n' "${ffmpeg_rates[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

csv="$work/bench.csv"
QM_CONVERTER_PS="$ps" QM_CONVERTER_RADIO_TS="$radio" QM_CONVERTER_RADIO_PID=0x101 \
  QM_CONVERTER_RADIO_SECONDS="$seconds" \
  "$bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$csv" 2>"$work/bench.err" || { cat "$work/bench.err" >&2; exit 1; }

# bytes_per_second of the median aggregate of one benchmark (CSV column 6).
median() { awk -F, -v n="\"$1_median\"" '$1 == n { printf "%.0f", $6 }' "$csv"; }
tv=$(median BM_TelevisionConvert)
radio_rate=$(median BM_RadioConvert)
copy=$(median BM_Memcpy)
errors=$(awk -F, 'NR > 1 && $9 == "true" { print $1 ": " $10 }' "$csv")

awk -v ps="$bytes" -v ff="$ffmpeg_median" -v tv="$tv" -v ra="$radio_rate" -v mc="$copy" \
  -v reps="$reps" 'BEGIN {
  mib = 1024 * 1024
  printf "input: %.1f MiB program stream; medians of %d runs\n", ps / mib, reps
  printf "  %-34s %10.1f MiB/s\n", "ffmpeg -c copy -f mpegts", ff / mib
  printf "  %-34s %10.1f MiB/s\n", "converter, television (PS in)", tv / mib
  printf "  %-34s %10.1f MiB/s\n", "converter, radio (TS in)", ra / mib
  printf "  %-34s %10.1f MiB/s\n", "memcpy of the same bytes", mc / mib
  r1 = tv / ff; r2 = 100 * tv / mc
  printf "television vs ffmpeg: %.1fx (target >= 25x: %s)\n", r1, (r1 >= 25 ? "met" : "MISSED")
  printf "television vs memcpy: %.1f %% (target >= 15 %%: %s)\n", r2, (r2 >= 15 ? "met" : "MISSED")
}'
if [ -n "$errors" ]; then
  echo "benchmark errors: $errors" >&2
  exit 1
fi
