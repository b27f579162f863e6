#!/usr/bin/env bash
# Builds the release packages:
#   dist-out/lumaport-<version>-linux-x86_64.tar.gz (+ .sha256)
#   dist-out/lumaport-<version>-linux-i386.tar.gz   (+ .sha256)
#
#   scripts/dist.sh [--no-build] [--out DIR]
#
# Decisions, and why:
# - The binaries come from the static builds build/ and build-i386/, the very
#   ones the test suite runs, so what ships is what was tested. --no-build
#   packages them as they are (the test suite builds them first).
# - A binary that is not static, or that does not answer -version with the
#   version of the source tree, is refused: a package that needs the build
#   machine's libraries would fail only on the customer's server.
# - The shipped copy is stripped; the build keeps its debug information, so a
#   crash report from the field can still be symbolised against it.
# - Each tarball unpacks into one folder named like the tarball, so unpacking
#   never scatters files into the operator's current directory.
# - The example configuration files are named *.example: the program never
#   picks them up by accident, and an operator copies them on purpose. JSON
#   has no comments, so the README explains each key.
# - Archives are reproducible: sorted names, numeric root ownership, the time
#   of the last commit on every member, gzip without a name or time stamp.
#   The same tree gives the same bytes and so the same checksum.
# - The checksum file is in sha256sum's own format with the bare file name, so
#   `sha256sum -c lumaport-*.sha256` works in the download folder.
set -euo pipefail
cd "$(dirname "$0")/.."

build=yes
out=dist-out
while [ $# -gt 0 ]; do
    case "$1" in
        --no-build) build=no ;;
        --out) out="${2:?--out needs a directory}"; shift ;;
        *) echo "usage: scripts/dist.sh [--no-build] [--out DIR]" >&2; exit 2 ;;
    esac
    shift
done

version=$(sed -n 's/^project(lumaport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version found in CMakeLists.txt" >&2; exit 1; }

if [ "$build" = yes ]; then
    scripts/build.sh build build-i386
fi

epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

package() {
    local arch=$1 binary=$2 runner=$3
    local name="lumaport-$version-linux-$arch"
    local dir="$stage/$name"

    [ -x "$binary" ] || { echo "$binary is missing: build it first" >&2; exit 1; }
    if ! file -L "$binary" | grep -q 'statically linked'; then
        echo "$binary is not statically linked" >&2
        exit 1
    fi
    local reported
    reported=$($runner "$binary" -version)
    if [ "$reported" != "$version" ]; then
        echo "$binary reports version '$reported', the tree is $version" >&2
        exit 1
    fi

    mkdir -m 0755 "$dir"
    install -m 0755 "$binary" "$dir/lumaport"
    strip --strip-all "$dir/lumaport"
    install -m 0644 dist/rsync_excludes_linux.txt "$dir/"
    install -m 0644 dist/examples/user.json.example dist/examples/client.json.example "$dir/"
    sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" dist/README >"$dir/README"
    chmod 0644 "$dir/README"

    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
        -C "$stage" -cf - "$name" | gzip -n -9 >"$out/$name.tar.gz"
    (cd "$out" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
    echo "$out/$name.tar.gz"
}

package x86_64 build/lumaport env
package i386 build-i386/lumaport scripts/run-i386.sh
