#!/bin/sh
# Prepares the Wine prefix of the editor's dialog tests (one of their own inside the build folder,
# so that nothing here touches the prefix the other tests share), or stops its server.
#   wine_gui_prefix.sh PREFIX WINE64 setup|stop
# Windows need a graphics driver; without an X display the null driver is the one that makes
# them (nothing is drawn, everything else behaves). The choice is read when the prefix's desktop
# starts, so the server is stopped once after the choice is written.
set -eu
prefix=$1
wine=$2
action=$3
wineserver=$(dirname "$wine")/wineserver
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  setup)
    if ! "$wine" reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null | grep -q null; then
      "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
      "$wineserver" -k || true
      "$wineserver" -w || true
    fi
    ;;
  stop)
    "$wineserver" -k 2>/dev/null || true
    ;;
  *)
    echo "wine_gui_prefix.sh: unknown action '$action' (setup or stop)" >&2
    exit 2
    ;;
esac
