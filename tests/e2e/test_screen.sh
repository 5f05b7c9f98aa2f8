#!/bin/bash
# The screen shows how to use it: F9 shows every key and the next key puts
# the screen back cell for cell, colours and all; long names that differ at
# their ends show apart; the frame's bottom edge counts the tags and their
# bytes; F3 filters a directory of 1,200 files so that the 1,100th, beyond
# the list's 500, can be reached and sent; Home and End go to the ends.
source "$(dirname "$0")/lib.sh" "$1" "$2"
CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B"
for i in $(seq -w 1 1200); do printf '%s\n' "$i" > "$DIR_A/f$i"; done
for c in 1 2 3; do printf 'shot %s\n' "$c" > "$DIR_B/IMG_20230101_15301$c.jpg"; done
head -c 1500000 /dev/zero > "$DIR_B/big-one"
head -c 2500000 /dev/zero > "$DIR_B/big-two"

grid() { screen_colours "$1" | $CELLS grid; }
top_edge() { screen_line "$1" 2; }
bottom_edge() { screen_line "$1" 21; }

start_pair || { echo "the stations did not start"; finish; exit 1; }

# F9 over the screen, and back cell for cell with the key after it.
keys B "hello"
keys B Down Down
check "B highlights the first picture" wait_until 5 highlight_on B "IMG_2023…53011.jpg"
before=$(grid B)
keys B F9
check "F9 shows the keys" wait_for B "Keys of the station" 5
names_keys() { screen B | grep -q 'F3  ' && screen B | grep -q 'Home, End' && screen B | grep -q 'Insert'; }
check "F9 names F3, Home, End and Insert" names_keys
keys B x
back_as_before() { [ "$(grid B)" = "$before" ]; }
check "the next key puts the screen back cell for cell, colours included" wait_until 5 back_as_before
typed_hello() { screen_line B 24 | grep -q '^Send: hello *$'; }
check "and that key typed nothing" typed_hello

# Three names that share their start show apart by their ends.
check "the first name shows its end" wait_for B "^ │IMG_2023…53011\.jpg" 3
check "the second name shows its end" wait_for B "^ │IMG_2023…53012\.jpg" 3
check "the third name shows its end" wait_for B "^ │IMG_2023…53013\.jpg" 3

# Tags counted in the bottom edge.
plain_bottom() { bottom_edge "$1" | grep -q '^ └─*┘ *$'; }
check "no tags: the bottom edge is a plain line" plain_bottom B
check "B highlights big-one" select_entry B "$DIR_B" big-one
keys B Insert Insert
check "two tags and their bytes on the bottom edge" wait_for B "^ └─ 2 tagged, 4.0 MB ─" 5
keys B F6
check "cleared tags leave the plain line" wait_for B "^ └─*┘ *$" 5

# Home and End (the second Insert left the highlight on the last entry).
keys B Home
check "Home goes to the first entry" wait_until 5 highlight_on B .
keys B End
check "End goes to the last entry" wait_until 5 highlight_on B big-two

# A's 1,200 files: the list holds 500 and says so; a filter reaches f1100.
check "A's list is cut at 500 and says so" wait_for A "^ └─* 500 of 1,202 ─┘" 5
keys A F3
check "F3 asks on the typing line" wait_for A "^Filter: *$" 5
keys A Escape
check "Esc leaves the question only" wait_for A "^Send: *$" 5
check "and the station still runs" wait_for A "Local disk:" 2
keys A F3
keys A "F110"
check "the typed filter shows" wait_for A "^Filter: F110 *$" 5
keys A Enter
check "the top edge shows the filter" wait_for A "^ ┌─ filter: F110 ─" 5
check "the list holds the names containing it" wait_for A "^ │f1100  " 5
keys A End
check "End reaches f1109" wait_until 5 highlight_on A f1109
keys A Up Up Up Up Up Up Up Up Up
check "f1100 highlighted" wait_until 5 highlight_on A f1100
keys A F1
check "f1100 arrives on B" wait_until 30 arrived f1100 "$DIR_B" "$DIR_A"
keys A F3 Enter
check "F3 with nothing typed lists everything again" wait_for A "^ └─* 500 of 1,202 ─┘" 5
plain_top() { top_edge "$1" | grep -q '^ ┌─*┐ *$'; }
check "and the top edge is plain" wait_until 5 plain_top A
finish
