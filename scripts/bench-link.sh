#!/usr/bin/env bash
# The link benchmark of the copy's compression setting, as root (a
# benchmark: never part of scripts/test.sh):
#
#     scripts/bench-link.sh [RATE...]        e.g. scripts/bench-link.sh 20 100 1000
#
# Two network namespaces of its own, "source" and "target", joined by a veth
# pair whose source-side egress (the direction the copy flows) an HTB class
# shapes to each rate in Mbit/s in turn. The real program runs in the source
# namespace inside a chroot of the cached Debian root (as the end-to-end
# tests run it) and migrates a generated tree (already-compressed files,
# binaries, many small files, text) in one pass to the simulated worker,
# whose rsync daemon runs in the target namespace. Each rate and source kind
# runs with Compress true, false and "auto"; the "zlib only" source gets a
# wrapper that adds --compress-choice=zlib to a compressing rsync, as an
# rsync 3.0/3.1 source would negotiate. scripts/bench_link.py prints the
# table.
#
# Every address lives inside the two namespaces; the host's network is not
# touched. On every exit, Ctrl-C and SIGTERM included, the trap stops what it
# started, removes both namespaces (the veth pair goes with them) and the
# work directory.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/bench-link.sh must run as root (namespaces, traffic shaping, chroot)" >&2
    exit 1
fi
[ -x build/lumaport ] || scripts/build.sh build

suffix=$$
src_ns="lpbench-src-$suffix"
dst_ns="lpbench-dst-$suffix"
veth_src="lpbs$suffix"
veth_dst="lpbd$suffix"
src_addr=10.201.21.1
dst_addr=10.201.21.2
workdir=$(mktemp -d /var/tmp/link-bench.XXXXXX)
driver=

cleanup() {
    local status=$? tries
    trap - EXIT INT TERM
    if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
        # The driver closes its migration (services, mounts) itself.
        kill -INT "$driver" 2>/dev/null || true
        for tries in $(seq 100); do
            kill -0 "$driver" 2>/dev/null || break
            sleep 0.2
        done
        kill -KILL "$driver" 2>/dev/null || true
    fi
    # Whatever still runs in the namespaces was started here.
    for ns in "$src_ns" "$dst_ns"; do
        if ip netns pids "$ns" >/dev/null 2>&1; then
            for tries in 1 2 3 4 5; do
                pids=$(ip netns pids "$ns" 2>/dev/null || true)
                [ -n "$pids" ] || break
                kill -KILL $pids 2>/dev/null || true
                sleep 0.2
            done
            ip netns del "$ns" 2>/dev/null || true
        fi
    done
    ip link del "$veth_src" 2>/dev/null || true
    # The driver's mounts lived in its own mount namespace and ended with it.
    rm -rf --one-file-system "$workdir"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

modprobe sch_htb 2>/dev/null || true
ip netns add "$src_ns"
ip netns add "$dst_ns"
ip link add "$veth_src" type veth peer name "$veth_dst"
ip link set "$veth_src" netns "$src_ns"
ip link set "$veth_dst" netns "$dst_ns"
ip -n "$src_ns" addr add "$src_addr/30" dev "$veth_src"
ip -n "$dst_ns" addr add "$dst_addr/30" dev "$veth_dst"
for ns in "$src_ns" "$dst_ns"; do
    ip -n "$ns" link set lo up
done
ip -n "$src_ns" link set "$veth_src" up
ip -n "$dst_ns" link set "$veth_dst" up
# The class's rate is set per row by the driver (tc class change).
tc -n "$src_ns" qdisc add dev "$veth_src" root handle 1: htb default 10 r2q 1000
tc -n "$src_ns" class add dev "$veth_src" parent 1: classid 1:10 htb rate 20mbit

# A copy: a build running meanwhile must not change the program between runs.
cp build/lumaport "$workdir/program"

rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(20 100 1000)

ip netns exec "$src_ns" /usr/bin/python3 scripts/bench_link.py --workdir "$workdir" \
    --target-ns "$dst_ns" --target-addr "$dst_addr" --device "$veth_src" --binary "$workdir/program" "${rates[@]}" &
driver=$!
wait "$driver"
