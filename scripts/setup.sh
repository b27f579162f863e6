#!/usr/bin/env bash
# Installs everything that building, testing and the demo need on a fresh
# Debian 12 machine. Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh must run as root (it installs packages)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# The i386 binary links the :i386 static libraries of OpenSSL and zlib.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi

packages=(
    build-essential cmake g++ g++-multilib pkg-config file
    libboost-dev nlohmann-json3-dev
    libssl-dev libssl-dev:i386 zlib1g-dev zlib1g-dev:i386
    libgtest-dev googletest
    clang libclang-rt-14-dev
    python3 python3-pytest python3-pytest-xdist
    rsync procps util-linux iproute2 debootstrap openssl ca-certificates
    qemu-user-static
    ccache clang-format ansible ansible-lint
    chromium
    # promtool checks the metrics file
    prometheus
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -o Acquire::Retries=3
    # Another install may hold the package lock for a while: wait for it.
    apt-get install -y --no-install-recommends -o Acquire::Retries=3 -o DPkg::Lock::Timeout=900 "${missing[@]}"
fi
