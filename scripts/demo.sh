#!/usr/bin/env bash
# The demo, as root on a fresh Debian 12 machine: installs what it needs,
# builds the static program, makes (or reuses) a cached minimal Debian root,
# starts the simulated cloud API and worker agent on loopback, migrates the
# root with the real program inside a chroot (mode 0), and shows the console
# of the run, the client.json it left and the proof that the target tree
# equals the source minus the exclude list.
#
# Everything it starts lives under one work directory. On any end, Ctrl-C
# and SIGTERM included, the trap stops what still runs there, undoes its
# mounts and removes it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/demo.sh must run as root (packages, chroot, mounts, ports 80 and 443)" >&2
    exit 1
fi

scripts/setup.sh
scripts/build.sh build

# No "lumaport" in its name: the program's single-run guard counts that
# word in the process list, where the services show this path.
workdir=$(mktemp -d /tmp/migration-demo.XXXXXX)
cache=/var/cache/lumaport-e2e
demo=

# Processes whose root is inside the work directory (the program and its
# rsync) or whose command line names it (the services, the rsync daemon).
leftover_processes() {
    local pid root
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        [ "$pid" != $$ ] || continue
        root=$(readlink "/proc/$pid/root" 2>/dev/null) || continue
        if [[ "$root" == "$workdir"/* ]] || tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$workdir"; then
            echo "$pid"
        fi
    done
}

# Mount points below a directory, deepest first.
mounts_below() {
    awk -v dir="$1/" 'index($5, dir) == 1 { print length($5), $5 }' /proc/self/mountinfo |
        sort -rn | cut -d' ' -f2-
}

cleanup() {
    local status=$? pid mount tries
    trap - EXIT INT TERM
    if [ -n "$demo" ] && kill -0 "$demo" 2>/dev/null; then
        # The demo closes its migration itself; give it a bounded time.
        kill -INT "$demo" 2>/dev/null || true
        for tries in $(seq 100); do
            kill -0 "$demo" 2>/dev/null || break
            sleep 0.2
        done
        kill -KILL "$demo" 2>/dev/null || true
    fi
    for tries in 1 2 3 4 5; do
        pids=$(leftover_processes)
        [ -n "$pids" ] || break
        for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
        sleep 0.2
    done
    for mount in $(mounts_below "$workdir"); do
        umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
    done
    # A root build broken off leaves its mounts behind; when nobody holds
    # the build lock, no build is running and they are leftovers.
    if [ -e "$cache/.lock" ] && flock -n "$cache/.lock" true; then
        for mount in $(mounts_below "$cache"); do
            case "$mount" in
                "$cache"/building-*) umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true ;;
            esac
        done
    fi
    if [ -z "$(mounts_below "$workdir")" ]; then
        rm -rf --one-file-system "$workdir"
    else
        echo "left $workdir: some mounts could not be undone" >&2
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# In the background so that the traps run at once; the demo re-arms its own
# interrupt handling, which a background job starts without.
/usr/bin/python3 scripts/demo.py "$workdir" &
demo=$!
wait "$demo"
