#!/bin/sh
# The files of the program folder ($1) that the control machine keeps, at
# most $2 bytes of each, for the role's collect: for each name after them
# that is a regular file (a link is never followed), a line "<name> <size>"
# and then the bytes kept, in hex, on one line. A name given as
# "<name>:head" keeps its first bytes (a list whose header and largest
# entries come first), any other its last (the end of a log tells most).
cd "$1" 2>/dev/null || exit 0
cap=$2
shift 2
for arg; do
    name=${arg%:head}
    if [ ! -f "$name" ] || [ -h "$name" ]; then continue; fi
    printf '%s %s\n' "$name" "$(( $(wc -c <"$name") ))"
    if [ "$name" = "$arg" ]; then
        tail -c "$cap" "$name"
    else
        dd if="$name" bs="$cap" count=1 2>/dev/null
    fi | od -An -v -tx1 | tr -d ' \n'
    printf '\n'
done
