#!/bin/sh
# Read-only look at the program folder ($1), printed as one JSON object for
# the role's poll filter: the time on the host, status.json as the program
# wrote it (or null), whether the process it names is still alive, and the
# host's machine (uname -m), which names the release the host gets.
#
# A process counts as the program when its executable lies in the program
# folder, both paths resolved: the folder may be given with a trailing slash
# or through a symbolic link. The pid and the state come from one reading of
# the file, and the file is read again after the process was looked at: a
# run writes its final status before it ends, so an unchanged file that says
# "running" for a dead process belongs to a run that died, while a changed
# one is read anew. A status file is a few hundred bytes: one of more than a
# MiB is cut, and read as no status at all.
set -f
dir=$(cd "$1" 2>/dev/null && pwd -P) || dir=$1
status=
tries=0
while :; do
    status=$(dd if="$dir/status.json" bs=65536 count=16 2>/dev/null)
    pid=$(printf '%s\n' "$status" | sed -n 's/.*"Pid":[[:space:]]*\([0-9][0-9]*\).*/\1/p' | head -n 1)
    alive=false
    if [ -n "$pid" ]; then
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null)
        if [ -n "$exe" ] && [ "$(dirname "$exe")" = "$dir" ]; then
            alive=true
        fi
    fi
    again=$(dd if="$dir/status.json" bs=65536 count=16 2>/dev/null)
    tries=$((tries + 1))
    if [ "$again" = "$status" ] || [ "$tries" -ge 5 ]; then
        break
    fi
done
# What else the folder holds: the role refuses a folder that holds files it
# did not put there, and one where anyone but root could have put or swap
# something, for the program runs from it as root: the folder or an entry
# not owned by root ("foreign"), or a folder above it that others can write
# or that is not root's ("loose").
entries=0
owned=false
foreign=0
if [ -d "$dir" ]; then
    entries=$(( $(ls -A "$dir" 2>/dev/null | wc -l) ))
    if [ -e "$dir/lumaport" ] || [ -e "$dir/client.json" ]; then owned=true; fi
    foreign=$(( $(find "$dir/." \( -name . -o -prune \) ! -user 0 -print 2>/dev/null | wc -l) ))
fi
above=$dir
while [ ! -d "$above" ]; do above=$(dirname "$above"); done
above=$(cd "$above" 2>/dev/null && pwd -P) || above=/
[ "$above" = "$dir" ] && above=$(dirname "$dir")
loose=
while :; do
    # mode, links, owner, group
    set -- $(ls -ldn "$above" 2>/dev/null)
    case $1 in
        ????????w*) loose=$above ;;
        ?????w*) [ "$4" = 0 ] || loose=$above ;;
    esac
    [ "$3" = 0 ] || loose=$above
    if [ -n "$loose" ] || [ "$above" = / ]; then break; fi
    above=$(dirname "$above")
done
quoted() { printf '%s' "$1" | sed 's/[\\"]/\\&/g'; }
printf '{"now": %s, "status": ' "$(date +%s)"
if [ -n "$status" ]; then printf '%s' "$status"; else printf 'null'; fi
printf ', "alive": %s, "entries": %s, "owned": %s, "foreign": %s, "loose": "%s", "dir": "%s", "machine": "%s"}\n' \
    "$alive" "$entries" "$owned" "$foreign" "$(quoted "$loose")" "$(quoted "$dir")" "$(quoted "$(uname -m)")"
