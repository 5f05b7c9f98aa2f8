#!/bin/bash
# A broken copy continues where it stopped, and every file is checked whole.
# A large random file is broken at about 60% (the sender frozen once the
# receiver holds 60% of it, then both station programs killed, the sender's
# file unchanged) and sent again: the second copy moves less than 45% of the
# bytes (the sender's history counts the bytes it sent) and the copy is equal
# byte for byte. The same with the receiver's part altered: it goes whole and
# arrives equal. A folder broken mid-way and sent again: its complete files
# are checked and skipped, the unfinished one continues, and the tree is
# equal. A file appended to while it is sent (the sender frozen meanwhile) is
# reported as changed on both sides and never takes its name. Both
# stations stay usable while they check a file that is already there: a 2 TB
# sparse file on both sides, whose check takes minutes, so that what is typed
# is seen echoed while each still shows its check under way (the screen
# holding both at once); Enter sends a line across, and the stop key ends
# the batch and leaves the receiver's file as it was.
# RESUME_SIZE sets the large file's size (1.9 GB unless given).
source "$(dirname "$0")/lib.sh" "$1" "$2"
CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"
# A terminal wide enough for the companion panel, whose history is read.
export PANE_COLS=160 PANE_ROWS=40
tm new-session -d -s keep "sleep 3600"

SIZE=${RESUME_SIZE:-1900000000}
DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B"
head -c "$SIZE" /dev/urandom > "$DIR_A/big"
head -c $((SIZE / 2)) /dev/urandom > "$DIR_A/mid"
mkdir -p "$DIR_A/tree/sub"
for n in a1 a2 a3 sub/a4; do head -c 300000 /dev/urandom > "$DIR_A/tree/$n"; done
head -c $((SIZE / 4)) /dev/urandom > "$DIR_A/tree/m"
for n in z1 z2 sub/z3; do head -c 200000 /dev/urandom > "$DIR_A/tree/$n"; done
touch -d '2020-02-02 02:02:02.5' "$DIR_A/big" "$DIR_A/mid" "$DIR_A/tree/"* "$DIR_A/tree/sub/"*

panel_shows() { screen "$1" | $CELLS panel | tr '\n' ' ' | tr -s ' ' | grep -F -- "$2" >/dev/null; }
# The bytes the last batch sent, from the sender's history ("Sent 1 file, N bytes").
bytes_sent() { screen "$1" | $CELLS panel | tr '\n' ' ' | tr -s ' ' | sed -n 's/.*Sent [0-9]* files\{0,1\}, \([0-9,]*\) bytes.*/\1/p' | tr -d ,; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
at_least() { [ "$(size_of "$1")" -ge "$2" ]; }
# steady FILE: its size does not change for half a second.
steady() {
    local before
    before=$(size_of "$1")
    sleep 0.5
    [ "$before" = "$(size_of "$1")" ]
}
kill_station() {
    local pid
    pid=$(station_pid "$1") && kill -KILL "$pid" && kill -CONT "$pid" 2>/dev/null
    end_station "$1"
}

# break_copy NAME PART SOURCE PERCENT: NAME sent from A to B (tagged with
# Insert, so that a folder goes too); A is frozen as soon as B's PART (a path
# in B) exists and then let go in slices of a twentieth of a second, frozen
# again after each, until PART holds PERCENT% of SOURCE's size; once
# everything on its way is written, both station programs are killed: the
# copy breaks as when a link drops. The slices keep the break near PERCENT
# however fast copies get.
break_copy() {
    local name=$1 part=$2 source=$3 percent=$4 pid
    local want=$(($(size_of "$source") * percent / 100))
    start_pair || { echo "--- the stations did not start"; return 1; }
    select_entry A "$DIR_A" "$name" && keys A IC F1 || return 1
    pid=$(station_pid A) || return 1
    wait_until 60 test -e "$DIR_B/$part" || { echo "--- $part never began"; return 1; }
    kill -STOP "$pid"
    wait_until 5 stopped "$pid" || return 1
    while ! at_least "$DIR_B/$part" "$want"; do
        [ -e "$DIR_B/$name" ] && { echo "--- $name completed"; return 1; }
        kill -CONT "$pid"
        sleep 0.05
        kill -STOP "$pid"
        wait_until 5 stopped "$pid" || return 1
    done
    wait_until 60 steady "$DIR_B/$part" || return 1
    kill_station B
    kill_station A
    echo "    the break left $(size_of "$DIR_B/$part") of $(size_of "$source") bytes"
    at_least "$DIR_B/$part" "$want" && [ ! -e "$DIR_B/$name" ]
}

# send_again NAME: NAME sent again, tagged, until it has its real name and
# the sender's batch is over.
send_again() {
    start_pair || { echo "--- the stations did not start"; return 1; }
    select_entry A "$DIR_A" "$1" && keys A IC F1 || return 1
    wait_until 600 test -e "$DIR_B/$1" || { echo "--- $1 never took its name"; return 1; }
    wait_until 60 panel_shows A "Sent " || { echo "--- A's batch did not end"; return 1; }
}
under_percent() { local n; n=$(bytes_sent A); echo "    sent $n of $2 bytes"; [ -n "$n" ] && [ "$n" -lt $(($2 * $1 / 100)) ]; }
whole_sent() { local n; n=$(bytes_sent A); echo "    sent $n of $1 bytes"; [ "$n" = "$1" ]; }
same_time() { [ "$(stat -c %y "$1")" = "$(stat -c %y "$2")" ]; }

stamp=$(stat -c '%s %Y' "$DIR_A/big")
check "a large file breaks at about 60%" break_copy big .big.korvel-part "$DIR_A/big" 60
check "the sender's file is unchanged" test "$(stat -c '%s %Y' "$DIR_A/big")" = "$stamp"
check "sent again, it continues" send_again big
check "both sides say where it resumed" eval 'panel_shows A "Resuming '"'"'big'"'"' from byte" && panel_shows B "Resuming '"'"'big'"'"' from byte"'
check "the second copy moves less than 45% of the bytes" under_percent 45 "$SIZE"
check "the copy is equal byte for byte" cmp "$DIR_A/big" "$DIR_B/big"
check "no leftover stays" test -z "$(ls -A "$DIR_B" | grep korvel-part)"
end_station A
end_station B

check "a second file breaks at about 60%" break_copy mid .mid.korvel-part "$DIR_A/mid" 60
printf 'altered' | dd of="$DIR_B/.mid.korvel-part" bs=1 seek=5000 conv=notrunc status=none
check "sent again with its part altered" send_again mid
check "the sender says the part differs" panel_shows A "The part of 'mid' there differs: it goes whole"
check "it went whole" whole_sent $((SIZE / 2))
check "and arrived equal" cmp "$DIR_A/mid" "$DIR_B/mid"
end_station A
end_station B

check "a folder breaks in the middle of a file" break_copy tree .tree.korvel-part/m "$DIR_A/tree/m" 40
check "its files before that one are complete" cmp "$DIR_A/tree/a3" "$DIR_B/.tree.korvel-part/a3"
check "the folder sent again arrives" send_again tree
check "its complete files were checked and skipped" panel_shows B "'tree/a1' is already here and the same: skipped"
check "the unfinished file continued" panel_shows B "Resuming 'tree/m' from byte"
check "the tree is equal" diff -r "$DIR_A/tree" "$DIR_B/tree"
check "its times are kept" same_time "$DIR_A/tree/sub/z3" "$DIR_B/tree/sub/z3"
end_station A
end_station B

# Appended to while it goes: the sender is frozen once the receiver shows
# progress, the file grows, and the sender goes on. A long file of data, a
# copy of its own as it is changed (a sparse one's holes would go at once).
make_long_file "$DIR_A/grow" copy
start_pair || { echo "the stations did not start"; finish; exit 1; }
check "A sends a file" eval 'select_entry A "$DIR_A" grow && keys A F1'
check "A is frozen in the middle of it" freeze_mid_file A B
echo more >> "$DIR_A/grow"
thaw
check "the sender reports it changed" wait_for A "'grow' changed while it was sent" 300
check "the receiver refuses it as changed" wait_for B "it changed while it was sent" 30
check "it never takes its name" test ! -e "$DIR_B/grow"
check "the link stays" eval 'keys A "still here" Enter && wait_for B "^MESSAGE: still here" 10'
end_station A
end_station B

# shows_both STATION TEXT1 TEXT2: one capture of the pane holds both.
shows_both() { local s; s=$(screen "$1"); grep -qF -- "$2" <<<"$s" && grep -qF -- "$3" <<<"$s"; }
truncate -s 2000000000000 "$DIR_A/huge" "$DIR_B/huge"
touch -d '2020-03-03 03:03:03.25' "$DIR_A/huge" "$DIR_B/huge"
stamp_b=$(stat -c '%s %y' "$DIR_B/huge")
start_pair || { echo "the stations did not start"; finish; exit 1; }
check "A sends a file that B already has" eval 'select_entry A "$DIR_A" huge && keys A F1'
check "both check it" eval 'wait_for A "Checking '"'"'huge'"'"'" 60 && wait_for B "Checking '"'"'huge'"'"'" 60'
check "B's typing echoes during its check" eval 'keys B zebra && wait_until 10 shows_both B "Checking '"'"'huge'"'"'" zebra'
check "A's typing echoes during its check" eval 'keys A yak && wait_until 10 shows_both A "Checking '"'"'huge'"'"'" yak'
check "a line crosses during the checks" eval 'keys B Enter && wait_for A "^MESSAGE: zebra" 10'
check "A is still checking" shows_both A "Checking 'huge'" yak
check "the stop key on A ends the batch on both" eval 'keys A F2 && wait_for A "The batch was stopped here" 10 && wait_for B "stopped the batch" 10'
check "B's file is as it was" test "$(stat -c '%s %y' "$DIR_B/huge")" = "$stamp_b"
check "nothing else of it is left on B" test -z "$(ls -A "$DIR_B" | grep -e '^\.huge' -e '^huge~')"
check "the link stays" eval 'keys A Enter && wait_for B "^MESSAGE: yak" 10'
rm -f "$DIR_A/huge" "$DIR_B/huge"

finish
