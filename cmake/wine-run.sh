#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGUMENTS...].
# PREFIX is the Wine prefix (made on first use). Used as the emulator of the
# cross build, so that ctest runs the Windows tests through it.
set -e
WINEPREFIX="$1"
shift
export WINEPREFIX
export WINEDEBUG=-all
# No prompt to install Mono or Gecko, which the tests never need.
export WINEDLLOVERRIDES="mscoree,mshtml="
# A UTF-8 locale that every Debian system has: Wine then writes any file name
# to the disk, and takes English (ANSI code page 1252) as the Windows locale,
# whatever the machine's own locale is.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader="$(command -v wine64 || command -v wine)"
exec "$loader" "$@"
