#!/bin/bash
# The peer's last line stays on the message line when the screen is redrawn:
# B sends A a line and then a file; once the file is in A's list (the list
# was reread and the screen redrawn), A's row 23 still shows the line, cell
# for cell and in its colours, as before the file came.
source "$(dirname "$0")/lib.sh" "$1" "$2"
CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"

# The characters of row N with their colours, blanks left out: the pane
# keeps a blank drawn as a space and one cleared to the row's end apart,
# though both look the same.
row_cells() { screen_colours "$1" | $CELLS grid | awk -v r="$2" '$1 == r' | grep -v "^[0-9]* [0-9]* ' ' "; }
screen_has() { screen "$1" | grep -qF -- "$2"; }

mkdir -p "$E2E_ROOT/b"
head -c 34567 /dev/urandom > "$E2E_ROOT/b/landed.bin"
start_pair || { echo "the stations did not start"; finish; exit 1; }

keys B "the line stays" Enter
check "A shows B's line" wait_for A "^MESSAGE: the line stays$" 10
shown=$(row_cells A 23)
check "its 20 characters are read, yellow on blue" \
    test "$(echo "$shown" | grep -c "(('bg', '44'), ('fg', '93'))$")" = 20
check "B sends A a file" send B "$DIR_B" "$DIR_A" landed.bin
check "the file is in A's list" wait_until 10 screen_has A "│landed.bin"
check "A's row 23 still shows the line" test "$(screen_line A 23)" = "MESSAGE: the line stays"
check "cell for cell, in its colours" test "$(row_cells A 23)" = "$shown"

keys A Escape
check "Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10
finish
