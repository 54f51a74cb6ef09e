#!/bin/sh
# Runs a Windows program under Wine, headless and without stdin (CI, no X
# display): the CMAKE_CROSSCOMPILING_EMULATOR of the Windows toolchain files.
#
#   wine-run.sh program.exe [arguments...]
#   wine-run.sh            create the prefix if it is missing and start the
#                          wineserver; exits 0 when it started the server,
#                          3 when one was running already
#   wine-run.sh --stop     end the wineserver of the prefix
#
# Every default below can be overridden from the environment.
: "${WINEPREFIX:=${TMPDIR:-/tmp}/quorvel-wineprefix-$(id -u)}"
: "${WINEDEBUG:=-all}"                   # no fixme/err chatter on stderr
: "${WINEARCH:=win64}"                   # read only when the prefix is made; runs both widths
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}" # never offer to install Mono or Gecko
export WINEPREFIX WINEDEBUG WINEARCH WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY

if [ "${1:-}" = --stop ]; then
    exec wineserver -k </dev/null >/dev/null 2>&1
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # First use: make the prefix once (about 10 s).  mkdir is atomic, so
    # parallel test processes wait for the one that makes it.
    mkdir -p "$(dirname "$WINEPREFIX")"
    if mkdir "$WINEPREFIX.lock" 2>/dev/null; then
        wineboot --init </dev/null >/dev/null 2>&1
        wineserver -w    # until the prefix is written and the server is gone
        rmdir "$WINEPREFIX.lock"
    else
        while [ -d "$WINEPREFIX.lock" ]; do sleep 1; done
    fi
fi

# The wineserver and Wine's background programs (services.exe,
# winedevice.exe, ...) are started here with their output on /dev/null.
# Started by a test instead, they would inherit CTest's output pipe, and
# CTest would wait for them to end after every test.  wineserver exits at
# once with a non-zero status when a server is running already.
started=3
if wineserver -p"${QUORVEL_WINESERVER_PERSIST:-30}" </dev/null >/dev/null 2>&1; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    started=0
fi
[ $# -eq 0 ] && exit $started

# Under a heavy parallel load Wine itself now and then fails, in two ways
# that say nothing about the program, and such a run is tried again, twice
# at most:
#  - it cannot start the program at all ("Application could not be
#    started", ShellExecuteEx);
#  - its own process dies of SIGSEGV or SIGBUS (status 139 or 135), seen
#    once in a CI run on two cores, after the program had printed its
#    whole result.  A Windows program's own faults never end that way:
#    Wine turns them into Windows exceptions, and an unhandled one ends
#    the run with status 5 (access violation) or 3 (abort), which counts.
out=$(mktemp "${TMPDIR:-/tmp}/quorvel-wine-run.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/quorvel-wine-run.XXXXXX")
# The program's whole output waits in these files until it ends: a run
# that is stopped must not leave them behind (dash runs an EXIT trap only
# on a normal exit).  Programs that print hundreds of megabytes, such as
# the benchmarks' reports, are better run with wine itself.
trap 'rm -f "$out" "$err"' EXIT
trap 'rm -f "$out" "$err"; exit 130' HUP INT TERM
for attempt in 1 2 3; do
    status=0
    wine "$@" </dev/null >"$out" 2>"$err" || status=$?
    if [ $status -ne 0 ] && grep -q 'ShellExecuteEx failed\|Application could not be started' "$out" "$err"; then
        continue
    fi
    if [ $status -eq 139 ] || [ $status -eq 135 ]; then
        echo "wine-run.sh: Wine died of signal $((status - 128)) (run $attempt of 3)" >&2
        continue
    fi
    break
done
cat "$out"
cat "$err" >&2
exit $status
