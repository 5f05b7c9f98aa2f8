#!/bin/bash
# Files and texts between two real stations: files of every awkward size go
# each way and arrive byte for byte, the receiver's list shows them, a typed
# line shows on the other screen, both stations can press F1 at the same
# moment, and Esc on a receiver in the middle of a large file ends the sender
# cleanly and leaves nothing under the file's name.
source "$(dirname "$0")/lib.sh" "$1" "$2"

SIZES="0 1 999 1000 1001 49999 3000000"
DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B"
i=0
for size in $SIZES; do
    head -c "$size" /dev/urandom > "$DIR_A/a$i-$size"
    head -c "$size" /dev/urandom > "$DIR_B/b$i-$size"
    i=$((i + 1))
done
head -c 3000000 /dev/urandom > "$DIR_A/c-both"
head -c 3000000 /dev/urandom > "$DIR_B/d-both"
head -c 40000000 /dev/urandom > "$DIR_A/e-big"

# The name on the panel row with the brown background (the highlight).
highlighted() {
    screen_colours "$1" | sed -n '3,20p' | awk '
        index($0, "\033[43m") { gsub(/\033\[[0-9;]*m/, ""); sub(/^ │/, ""); split($0, f, " "); print f[1] }'
}
highlight_on() { [ "$(highlighted "$1")" = "$2" ]; }

# select_entry STATION DIR NAME: the highlight onto NAME. The list is ".",
# "..", then the names in byte order as the last scan found them, which is
# the directory as it is now: only a received file changes it, and that
# rereads the list.
select_entry() {
    local station=$1 dir=$2 name=$3 index downs=()
    index=$( (echo .; echo ..; LC_ALL=C ls -A "$dir" | LC_ALL=C sort) | grep -nxF -- "$name" | cut -d: -f1)
    keys "$station" PgUp PgUp PgUp PgUp
    for ((k = 1; k < index; k++)); do downs+=(Down); done
    [ ${#downs[@]} -gt 0 ] && keys "$station" "${downs[@]}"
    wait_until 5 highlight_on "$station" "$name" || { echo "--- $station highlights '$(highlighted "$station")', not $name"; return 1; }
}

arrived() { [ -f "$2/$1" ] && cmp -s "$3/$1" "$2/$1"; }

# send FROM FROM_DIR TO_DIR NAME: F1 on NAME, until the copy is whole.
send() {
    local from=$1 from_dir=$2 to_dir=$3 name=$4
    select_entry "$from" "$from_dir" "$name" || return 1
    keys "$from" F1
    wait_until 60 arrived "$name" "$to_dir" "$from_dir" || { echo "--- $name did not arrive whole"; return 1; }
    wait_for "$from" "F1: Send file" 10
}

listed_with_size() { screen "$1" | grep -Eq -- "│$2 +$3 *│"; }

start_pair || { echo "the stations did not start"; finish; exit 1; }

i=0
for size in $SIZES; do
    check "a file of $size bytes goes from A to B" send A "$DIR_A" "$DIR_B" "a$i-$size"
    i=$((i + 1))
done
check "B's list shows the file it received" listed_with_size B "a6-3000000" "3,000,000"
check "the status field is blank after the last file arrived" wait_for B "^ {80}$|^$" 1
i=0
for size in $SIZES; do
    check "a file of $size bytes goes from B to A" send B "$DIR_B" "$DIR_A" "b$i-$size"
    i=$((i + 1))
done
check "A's list shows the file it received" listed_with_size A "b5-49999" "49,999"

keys A "hello from A"
keys A Enter
check "a typed line shows on the other screen" wait_for B "^MESSAGE: hello from A" 5
keys B "and back, é"
keys B Enter
check "a line with a non-ASCII character comes back" wait_for A "^MESSAGE: and back, é" 5

# Both press F1 at the same moment: each handles the other's blocks while it
# waits for its own acknowledgements.
select_entry A "$DIR_A" c-both && select_entry B "$DIR_B" d-both
keys A F1
keys B F1
check "both stations sending at once: A's file arrives whole" wait_until 60 arrived c-both "$DIR_B" "$DIR_A"
check "both stations sending at once: B's file arrives whole" wait_until 60 arrived d-both "$DIR_A" "$DIR_B"
check "B answers keys again after both sends" select_entry B "$DIR_B" c-both

# Esc on the receiver in the middle of a large file.
check "A answers keys again after both sends" select_entry A "$DIR_A" e-big
keys A F1
wait_for B "Recieving: [0-9]+ Mb left" 20
keys B Escape
check "Esc on the receiver ends it" wait_for B "^VANTOR-EXIT 0$" 10
check "the sender ends cleanly" wait_for A "^VANTOR-EXIT 0$" 10
check "the sender says the other station ended it" wait_for A "^The run ended: the other station ended it\.$" 1
check "no file appears under the name being received" test ! -e "$DIR_B/e-big"
part_kept() { ls -A "$DIR_B" | grep -q '^\.e-big\.korvel-part'; }
check "what arrived stays under the temporary name" part_kept

finish
