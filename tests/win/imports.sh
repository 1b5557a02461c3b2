#!/bin/sh
# The program imports only libraries of Windows itself: nothing of WebView2 (its runtime is loaded
# when the program runs) and no runtime library of the compiler. A library of Windows is one that
# Wine's prefix (scripts/wine-run's) carries in its system folder.
set -eu
exe=$1
prefix="${TALVORN_WINEPREFIX:-${TMPDIR:-/tmp}/talvorn-wine-$(id -u)}"
[ -f "$prefix/.talvorn-ready" ] || "$(dirname "$0")/../../scripts/wine-run" cmd /c exit 0
system="$prefix/drive_c/windows/system32"
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$dlls" ] || { echo "no imports read from $exe"; exit 1; }
status=0
for dll in $dlls; do
  lower=$(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]')
  case "$lower" in
    *webview*) echo "imports $dll"; status=1; continue ;;
  esac
  [ -f "$system/$lower" ] || { echo "imports $dll, which is not part of Windows"; status=1; }
done
exit $status
