#!/bin/sh
# Runs a Windows executable of the build under Wine, in the prefix that the build gives it.
: "${WINEPREFIX:?WINEPREFIX must name the test run's own Wine prefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
exec wine "$@"
