#!/usr/bin/env bash
# Builds the release packages:
#   dist-out/lumaport-<version>-linux-x86_64.tar.gz (+ .sha256)
#   dist-out/lumaport-<version>-linux-i386.tar.gz   (+ .sha256)
#   dist-out/lumaport-ansible-<version>.tar.gz      (+ .sha256)
#
#   scripts/dist.sh [--no-build] [--out DIR] [--arch x86_64|i386]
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
# - The Ansible role and playbooks ship as a tarball of their own: the fleet
#   operator unpacks it on the control machine, beside the program tarballs
#   the role puts on each host, and updates either without the other. It
#   holds ansible/ as it is in the tree, less what a run leaves there.
# - --arch packages one architecture only (and the Ansible tarball), for a
#   test that has built just that one.
set -euo pipefail
cd "$(dirname "$0")/.."

build=yes
out=dist-out
arches=(x86_64 i386)
while [ $# -gt 0 ]; do
    case "$1" in
        --no-build) build=no ;;
        --out) out="${2:?--out needs a directory}"; shift ;;
        --arch)
            case "${2:-}" in
                x86_64 | i386) arches=("$2") ;;
                *) echo "--arch takes x86_64 or i386" >&2; exit 2 ;;
            esac
            shift ;;
        *) echo "usage: scripts/dist.sh [--no-build] [--out DIR] [--arch x86_64|i386]" >&2; exit 2 ;;
    esac
    shift
done

version=$(sed -n 's/^project(lumaport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version found in CMakeLists.txt" >&2; exit 1; }

builds=()
for arch in "${arches[@]}"; do
    case "$arch" in
        x86_64) builds+=(build) ;;
        i386) builds+=(build-i386) ;;
    esac
done
if [ "$build" = yes ]; then
    scripts/build.sh "${builds[@]}"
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

    archive "$name"
}

# Writes $out/<name>.tar.gz of $stage/<name>, and its checksum file.
archive() {
    local name=$1
    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
        -C "$stage" -cf - "$name" | gzip -n -9 >"$out/$name.tar.gz"
    (cd "$out" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
    echo "$out/$name.tar.gz"
}

package_ansible() {
    local name="lumaport-ansible-$version"
    local dir="$stage/$name"
    mkdir -m 0755 "$dir"
    # Files only, with modes of their own: the tree's modes depend on the
    # umask of whoever checked it out.
    (cd ansible && find . \( -name results -o -name __pycache__ -o -name '*.retry' \) -prune -o -type f -print) |
        while read -r file; do
            install -D -m 0644 "ansible/$file" "$dir/$file"
        done
    find "$dir" -type d -exec chmod 0755 {} +
    archive "$name"
}

for arch in "${arches[@]}"; do
    case "$arch" in
        x86_64) package x86_64 build/lumaport env ;;
        i386) package i386 build-i386/lumaport scripts/run-i386.sh ;;
    esac
done
package_ansible
