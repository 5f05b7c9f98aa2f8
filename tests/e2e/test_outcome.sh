#!/bin/bash
# What a send or batch did stays in sight at 80x25: once a folder has gone,
# both status fields say what went (two seconds later, with no key, still);
# a file the other station refuses leaves its refusal in the sender's field.
# A break says what it kept: Esc on the receiver in the middle of a large
# file (the sender frozen meanwhile, so the Esc lands mid-file at any speed)
# ends both runs with a line naming the unfinished file and that sending it
# again continues; sent again, it resumes, and in a panel wide enough to read
# the history the copy has one result line, its status field the outcome,
# not the resume.
source "$(dirname "$0")/lib.sh" "$1" "$2"
CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"

field() { screen_line "$1" 25; }
field_says() { field "$1" | grep -qF -- "$2"; }
# stays NAME TEXT: the field shows TEXT, and still does two seconds later.
stays() {
    wait_until 30 field_says "$1" "$2" || { echo "--- $1's field: $(field "$1")"; return 1; }
    sleep 2
    field_says "$1" "$2" || { echo "--- after 2 s $1's field: $(field "$1")"; return 1; }
}

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A/photos/sub" "$DIR_B/notes.txt"
for n in a b sub/c; do head -c 2000 /dev/urandom > "$DIR_A/photos/$n"; done
printf 'notes\n' > "$DIR_A/notes.txt"
printf 'small\n' > "$DIR_A/a.txt"
head -c 300000000 /dev/urandom > "$DIR_A/big"
start_pair || exit 1
select_entry A "$DIR_A" photos && keys A IC F1
wait_until 30 test -d "$DIR_B/photos"
check "the folder arrives whole" diff -r "$DIR_A/photos" "$DIR_B/photos"
check "the sender's field says what went, and keeps it" stays A "Sent 'photos': 3 files, 6.0 KB"
check "the receiver's field says what arrived, and keeps it" stays B "Received 'photos': 3 files, 6.0 KB"

select_entry A "$DIR_A" notes.txt && keys A F1
check "a refused file's refusal stays in the sender's field" \
    stays A "'notes.txt' refused by the other station: Is a directory"
check "and the receiver's" stays B "Cannot receive 'notes.txt': Is a directory"

select_entry A "$DIR_A" a.txt && keys A F1
check "a single file sent says its size" stays A "Sent 'a.txt': 6 bytes"
check "and so does its receiver" stays B "Received 'a.txt': 6 bytes"

# A break in the middle of a large file.
select_entry A "$DIR_A" big && keys A F1
check "the receiver is stopped mid-file" eval 'freeze_mid_file A B && keys B Escape && thaw'
# The end lines as vantor printed them, a line the terminal wrapped joined again.
ended_with() { tm capture-pane -p -J -t "$1" | grep -Eq -- "$2"; }
check "the receiver's end line says what it kept" \
    wait_until 20 ended_with B "^'big' kept unfinished at [0-9.]+ of 300 MB: send it again to continue$"
check "the sender's end line says what the other station kept" \
    wait_until 20 ended_with A "^'big' left unfinished at [0-9.]+ of 300 MB on the other station: send it again to continue$"
check "after the line that says why the run ended" eval 'tm capture-pane -p -J -t B | grep -B1 "^'"'"'big'"'"' kept" | grep -q "^The run ended: Esc was pressed here\.$"'
end_station A
end_station B

# Sent again, in a pane wide enough for the panel's history.
export PANE_COLS=160 PANE_ROWS=40
start_pair || exit 1
select_entry A "$DIR_A" big && keys A F1
check "sent again, it arrives whole" wait_until 120 arrived big "$DIR_B" "$DIR_A"
# The panel's rows as one line: a history line wraps at its words.
history_of() { screen "$1" | $CELLS panel | tr '\n' ' ' | tr -s ' '; }
check "the receiver's field gives the outcome, not the resume" stays B "Received 'big': 300 MB"
check "so does the sender's" stays A "Sent 'big': 300 MB"
check "it resumed" eval 'history_of B | grep -q "Resuming '"'"'big'"'"' from byte"'
check "the receiver's history has one result for the copy" \
    eval '[ "$(history_of B | grep -o "received '"'"'big'"'"'" | wc -l)" = 1 ] && ! history_of B | grep -q "not completed"'
check "the sender's rate counts what moved" eval 'history_of A | grep -q "sent '"'"'big'"'"', 300,000,000 bytes ([0-9,]* moved, the rest was there)"'
finish
