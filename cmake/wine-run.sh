#!/bin/sh
# Runs a Windows .exe under Wine, headless and non-interactive (CI, no stdin,
# no X display). Used as CMAKE_CROSSCOMPILING_EMULATOR by the toolchain files.
# Every default can be overridden from the environment.
: "${WINEPREFIX:=${TMPDIR:-/tmp}/quorvel-wineprefix-$(id -u)}"
: "${WINEDEBUG:=-all}"            # silence fixme/err chatter on stderr
: "${WINEARCH:=win64}"            # only used when the prefix is created; win64 runs both widths
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"  # never offer to install Mono/Gecko
export WINEPREFIX WINEDEBUG WINEARCH WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # First use: create the prefix once (about 10 s). mkdir is atomic, so
    # parallel ctest jobs wait for the one that does it.
    mkdir -p "$(dirname "$WINEPREFIX")"
    if mkdir "$WINEPREFIX.lock" 2>/dev/null; then
        wineboot --init </dev/null >/dev/null 2>&1
        wineserver -w    # wait until the prefix is written and the server exits
        rmdir "$WINEPREFIX.lock"
    else
        while [ -d "$WINEPREFIX.lock" ]; do sleep 1; done
    fi
fi
# Start the wineserver and Wine's background processes (services.exe,
# winedevice.exe, ...) ourselves, detached from our stdout/stderr. Otherwise
# the first .exe run starts them, they inherit ctest's output pipe, and ctest
# waits for them to exit (server persistence + ~3 s) after every test.
# wineserver exits with 2 at once when a server is already running.
if wineserver -p"${QV_WINESERVER_PERSIST:-30}" </dev/null >/dev/null 2>&1; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
fi
exec wine "$@" </dev/null
