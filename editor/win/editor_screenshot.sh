#!/usr/bin/env bash
# The editor's screenshot under Xvfb: QuillChannelEditor.exe on a Wine virtual desktop (the
# desktop draws the title bar and frame), over an installation of the demo's channels (a
# channels.mdb for the ODBC reader through the Access driver's stand-in, a frequency map with one
# frequency per channel from 474 MHz in steps of 8 MHz, all scanned, as scripts/demo writes
# them). The dialog's frame is cut out of the screen and written as a PNG; every control's
# position in pixels is checked against the template's dialog units converted with the dialog's
# own base units (MulDiv, as the dialog manager converts), and printed for review.
#   editor_screenshot.sh BUILD_DIR SOURCE_DIR OUTPUT_PNG WINE64
# Exit 0, 77 when a tool it needs is missing (ctest reports a skip), else 1.
set -euo pipefail
build=$1
source=$2
output=$3
wine=$4
wineserver=$(dirname "$wine")/wineserver

for tool in Xvfb xwd xwdtopnm pnmcut pnmtopng python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "editor_screenshot: skipped: '$tool' is not installed (scripts/install-deps --windows" \
         "installs xvfb, x11-apps and netpbm)"
    exit 77
  fi
done

if [ ! -f "$build/odbc/odbcinst.ini" ]; then
  echo "editor_screenshot: skipped: no Access driver stand-in in $build/odbc for the channel" \
       "database (scripts/install-deps --windows installs libsqliteodbc; build the tree)"
  exit 77
fi

work=$build/editor-screenshot
prefix=$build/wineprefix-x11
rm -rf "$work"
mkdir -p "$work/mt" "$work/Sources/MyTheatre"
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# The demo's channels: one per service of the demo transponders, in their order.
python3 - "$source/examples/demo-transponders" "$work" <<'PY'
import glob, json, os, sqlite3, sys
transponders, work = sys.argv[1], sys.argv[2]
services = []
for path in sorted(glob.glob(os.path.join(transponders, "*.json"))):
    with open(path, encoding="utf-8") as f:
        services += json.load(f)["services"]
db = sqlite3.connect(os.path.join(work, "mt", "channels.mdb"))
db.execute("CREATE TABLE Channels (CHID INTEGER, Name TEXT, Provider TEXT, Freq INTEGER, "
           "NetID INTEGER, TSID INTEGER, SID INTEGER, FavID INTEGER, ChNum INTEGER)")
db.execute("CREATE TABLE Favorites (FavID INTEGER, Name TEXT)")
db.executemany("INSERT INTO Favorites VALUES (?, ?)", [(1, "TV"), (2, "Radio")])
frequencies, scan = "[Frequencies]\r\n", "\r\n[EPGScanList]\r\n"
for i, s in enumerate(services):
    chid = i + 1
    db.execute("INSERT INTO Channels VALUES (?, ?, ?, 0, 1, 1, ?, ?, ?)",
               (chid, s["name"], s.get("provider", ""), s["service_id"],
                1 if s.get("type") == "tv" else 2, chid))
    key = str(474000 + 8000 * i)
    frequencies += f"{key} = {chid}\r\n"
    scan += f"{key} = \r\n"
db.commit()
with open(os.path.join(work, "Sources", "MyTheatre", "frequencies.ini"), "w", newline="") as f:
    f.write(frequencies + scan)
PY

# Xvfb tells its display number when it is ready.
exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.log" & echo "pid $!")
read -r _ xvfb_pid <&3
read -r display <&3 || { echo "editor_screenshot: Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$display" WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export ODBCSYSINI="$build/odbc"
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# A virtual desktop, as "explorer /desktop=Default,1024x768" gives one, for every program.
"$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
"$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null
"$wine" reg add 'HKLM\SOFTWARE\Quillmarsh' /v 'Install path' /d "$(windows_path "$work")" /f >/dev/null
"$wine" reg add 'HKLM\SOFTWARE\Quillmarsh\Sources\MyTheatre' /v ExecutableDir \
  /d "$(windows_path "$work/mt")" /f >/dev/null
"$wine" reg add 'HKLM\SOFTWARE\Quillmarsh\Sources\MyTheatre' /v FrequencyMapFile \
  /d frequencies.ini /f >/dev/null

coproc driver { "$wine" "$build/bin/editor_screenshot_driver.exe" \
  "$(windows_path "$build/bin/QuillChannelEditor.exe")"; }
geometry=()
while read -r line <&"${driver[0]}"; do
  line=${line%$'\r'}
  [ "$line" = ready ] && break
  geometry+=("$line")
  echo "$line"
done
if [ ${#geometry[@]} = 0 ]; then
  echo "editor_screenshot: the driver gave no geometry" >&2
  exit 1
fi
xwd -root -silent -display "$DISPLAY" >"$work/screen.xwd"
echo done >&"${driver[1]}"
wait "$driver_PID" || { echo "editor_screenshot: the editor did not close cleanly" >&2; exit 1; }

read -r _ left top width height _ <<<"${geometry[0]}"
xwdtopnm "$work/screen.xwd" 2>/dev/null | pnmcut -left "$left" -top "$top" -width "$width" \
  -height "$height" | pnmtopng >"$output"
echo "editor_screenshot: wrote $output (${width}x${height}, the dialog with its frame)"

# The program read both files: a row per demo channel in each list.
status=0
channels=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM Channels").fetchone()[0])' "$work/mt/channels.mdb")
rows=$(printf '%s\n' "${geometry[@]}" | grep '^rows ' || true)
if [ "$rows" != "rows $channels $channels" ]; then
  echo "editor_screenshot: expected $channels rows in each list, the dialog shows '${rows#rows }'" >&2
  status=1
fi

# Each control where the template's dialog units put it.
read -r _ _ _ _ _ _ _ _ cw ch _ bx by <<<"${geometry[0]}"
echo "editor_screenshot: base units ${bx} x ${by} pixels; client area ${cw} x ${ch}"
muldiv() { echo $(( ($1 * $2 * 2 + $3) / ($3 * 2) )); }
[ "$cw" = "$(muldiv 513 "$bx" 4)" ] && [ "$ch" = "$(muldiv 358 "$by" 8)" ] ||
  { echo "editor_screenshot: client area ${cw}x${ch} is not 513 x 358 dialog units" >&2; status=1; }
for line in "${geometry[@]:1}"; do
  [[ $line == control* ]] || continue
  read -r _ id x y w h _ dx dy dcx dcy text <<<"$line"
  expected="$(muldiv "$dx" "$bx" 4) $(muldiv "$dy" "$by" 8) $(muldiv "$dcx" "$bx" 4) $(muldiv "$dcy" "$by" 8)"
  if [ "$x $y $w $h" != "$expected" ]; then
    echo "editor_screenshot: control $id ($text) at $x $y $w $h, template says $expected" >&2
    status=1
  fi
done
exit "$status"
