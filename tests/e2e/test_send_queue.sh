#!/bin/bash
# F1 while a send goes queues the highlighted file, which goes once that
# send has ended. A 2 GB file is sent; once it is seen going, F1 on a
# second file: the history says it will go when the send under way ends
# (unless that send ended before the key was read: then it simply goes), and
# both arrive whole. Then a file that cannot end while the test looks (its
# receiver held still meanwhile): F1 on a third file queues it, F1 again
# says it is queued already, and F2 stops the send under way while the queue
# goes on: the third arrives whole.
# The panes are wide enough for the companion panel, whose history keeps
# each line.
source "$(dirname "$0")/lib.sh" "$1" "$2"
CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"
# The panel's rows joined, runs of blanks made one.
panel_says() { screen_colours "$1" | $CELLS panel | tr '\n' ' ' | tr -s ' ' | grep -qF -- "$2"; }

mkdir -p "$E2E_ROOT/a" "$E2E_ROOT/b"
make_long_file "$E2E_ROOT/a/first.img"
head -c 2345678 /dev/urandom > "$E2E_ROOT/a/second.bin"
truncate -s 900000000000 "$E2E_ROOT/a/huge.img"
head -c 345678 /dev/urandom > "$E2E_ROOT/a/third.bin"
export PANE_COLS=200 PANE_ROWS=40
start_pair || { echo "the stations did not start"; finish; exit 1; }

check "A highlights first.img" select_entry A "$DIR_A" first.img
keys A F1
check "first.img is seen going" wait_until 20 panel_says A "→ first.img"
check "A highlights second.bin" select_entry A "$DIR_A" second.bin
keys A F1
# Either order of events: F1 read while first.img went (the history says
# second.bin waits), or after first.img had ended (its batch's row comes
# before anything of second.bin).
queued_or_after() {
    panel_says A "'second.bin' will go when the send under way ends" && return 0
    screen_colours A | $CELLS panel | tr '\n' ' ' | tr -s ' ' |
        grep -qE "Sent 1 file, 2,000,000,000 bytes.*second\.bin"
}
check "first.img arrives whole" wait_until 200 arrived first.img "$DIR_B" "$DIR_A"
check "second.bin arrives whole after it" wait_until 30 arrived second.bin "$DIR_B" "$DIR_A"
check "the history says second.bin waited, or first.img had ended" wait_until 10 queued_or_after
if panel_says A "'second.bin' will go when the send under way ends"; then
    echo "note: F1 was read while first.img went"
else
    echo "note: first.img had ended before F1 was read"
fi
check "A is ready again" wait_for A "F1: Send file|Sent '" 10

check "A highlights huge.img" select_entry A "$DIR_A" huge.img
keys A F1
check "huge.img is seen going" wait_until 20 panel_says A "→ huge.img"
# Its holes go as lengths: B held still holds A back within its window, however fast they go.
pid_b=$(station_pid B)
kill -STOP "$pid_b"
check "B is held" wait_until 5 stopped "$pid_b"
check "A highlights third.bin" select_entry A "$DIR_A" third.bin
keys A F1
check "the history says third.bin waits" \
    wait_until 10 panel_says A "'third.bin' will go when the send under way ends"
keys A F1
check "F1 again says it is queued already" wait_until 10 panel_says A "'third.bin' is queued already"
check "nothing of third.bin went yet" test ! -e "$DIR_B/third.bin"
keys A F2
check "F2 stops huge.img and says the queue goes on" \
    wait_until 10 panel_says A "The batch was stopped here"
kill -CONT "$pid_b"
check "third.bin arrives whole" wait_until 60 arrived third.bin "$DIR_B" "$DIR_A"
check "what arrived of huge.img stays under its temporary name" partial huge.img "$DIR_B"
check "A is ready again" wait_for A "F1: Send file|Sent '" 10

keys A Escape
check "Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10
finish
