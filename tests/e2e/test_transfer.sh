#!/bin/bash
# Files and texts between two real stations: files of every awkward size go
# each way and arrive byte for byte, the receiver's list shows them, a typed
# line shows on the other screen, both stations can press F1 at the same
# moment, and Esc on a receiver in the middle of a long file ends the sender
# cleanly and leaves nothing under the file's name. The copies then run again
# with A's host in --stop-and-wait: A sends without the window, and B's
# streaming sends meet a receiver whose host answers nothing early.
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
make_long_file "$DIR_A/e-big"

listed_with_size() { screen "$1" | grep -Eq -- "│$2 +$3 *│"; }

start_pair || { echo "the stations did not start"; finish; exit 1; }

# send_every_size FROM FROM_DIR TO TO_DIR PREFIX: each file of $SIZES, in turn.
PASS=""
send_every_size() {
    local i=0 size
    for size in $SIZES; do
        check "a file of $size bytes goes from $1 to $3$PASS" send "$1" "$2" "$4" "$5$i-$size"
        i=$((i + 1))
    done
}

send_every_size A "$DIR_A" B "$DIR_B" a
check "B's list shows the file it received" listed_with_size B "a6-3000000" "3,000,000"
check "the status field is blank after the last file arrived" wait_for B "^ {80}$|^$" 1
send_every_size B "$DIR_B" A "$DIR_A" b
check "A's list shows the file it received" listed_with_size A "b5-49999" "49,999"

keys A "hello from A"
keys A Enter
check "a typed line shows on the other screen" wait_for B "^MESSAGE: hello from A" 5
keys B "and back, é"
keys B Enter
check "a line with a non-ASCII character comes back" wait_for A "^MESSAGE: and back, é" 5

# Both press F1 at the same moment: each handles the other's blocks while it
# waits for its own acknowledgements. The keys land while both are stopped:
# a file that arrived before the other side read its F1 would reread that
# side's list and move its highlight off the file to send.
select_entry A "$DIR_A" c-both && select_entry B "$DIR_B" d-both
check "F1 reaches both stations at once" press_together F1 3
check "both stations sending at once: A's file arrives whole" wait_until 60 arrived c-both "$DIR_B" "$DIR_A"
check "both stations sending at once: B's file arrives whole" wait_until 60 arrived d-both "$DIR_A" "$DIR_B"
check "B answers keys again after both sends" select_entry B "$DIR_B" c-both

# Esc on the receiver in the middle of a long file, the sender frozen while
# it is pressed so the file cannot be complete whatever the speed.
check "A answers keys again after both sends" select_entry A "$DIR_A" e-big
keys A F1
check "the long file is under way" freeze_mid_file A B
keys B Escape
check "Esc on the receiver ends it" wait_for B "^VANTOR-EXIT 0$" 10
thaw
check "the sender ends cleanly" wait_for A "^VANTOR-EXIT 0$" 10
check "the sender says the other station ended it" wait_for A "^The run ended: the other station ended it\.$" 1
check "nothing is under the name being received; what arrived stays under the temporary name" partial e-big "$DIR_B"

# The same copies with A's host in --stop-and-wait.
end_station A
end_station B
rm -f "$DIR_B"/a*-* "$DIR_A"/b*-* "$DIR_B/c-both" "$DIR_A/d-both" "$DIR_B"/.e-big.korvel-part*
mkdir -p "$DIR_A/tree/sub"
head -c 3000 /dev/urandom > "$DIR_A/tree/one"
head -c 1500 /dev/urandom > "$DIR_A/tree/sub/two"
: > "$DIR_A/tree/sub/empty"
start_station A "$DIR_A" --local "$SOCK" --stop-and-wait
wait_for A "Waiting for the other station" 10
start_station B "$DIR_B" --local "$SOCK"
check "a stop-and-wait station and a streaming one link" wait_for B "Local disk:" 10
PASS=" (A stop-and-wait)"
send_every_size A "$DIR_A" B "$DIR_B" a
send_every_size B "$DIR_B" A "$DIR_A" b
select_entry A "$DIR_A" c-both && select_entry B "$DIR_B" d-both
check "F1 reaches both stations at once (A stop-and-wait)" press_together F1 3
check "both modes sending at once: A's file arrives whole" wait_until 60 arrived c-both "$DIR_B" "$DIR_A"
check "both modes sending at once: B's file arrives whole" wait_until 60 arrived d-both "$DIR_A" "$DIR_B"

# A folder from the stop-and-wait side: each file's last block is answered
# only once the batch's next message reached the receiver, which the sender
# sends without waiting for that answer.
folder_arrived() { [ -d "$DIR_B/tree" ] && diff -r "$DIR_A/tree" "$DIR_B/tree" >/dev/null; }
select_entry A "$DIR_A" tree && keys A Insert && keys A F1
check "a folder goes from a stop-and-wait sender whole" wait_until 30 folder_arrived
check "the stop-and-wait sender ends its batch" wait_for A "Sent 'tree'|F1: Send file" 10

finish
