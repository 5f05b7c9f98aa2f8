#!/bin/bash
# Sends between two stations of this version: a file past 2 GB goes as an
# offer with its 64-bit size; while it goes, the sender's typing line echoes,
# a typed line reaches the peer, and F1 on the file going says it is being
# sent already; F2
# stops a batch on the sending and on the receiving side and the link stays;
# tagged trees with 3 GB sparse files cross each way at once and arrive whole
# (diff -r, modes and times), links, what is not a file or folder and what the
# sender cannot read skipped with a line in the history; a folder whose name
# is taken by a file on the receiver is refused with nothing of it sent; a write that
# fails on the receiver stops the batch. A station started with
# --seed-messages still sends a file as before, and F1 with tags toward it
# says that it takes one file at a time.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B"
# Sparse files far larger than 2 GB, which a copy cannot finish while a test
# acts on it: their holes go as lengths, but hashing their zeros takes both
# sides half a minute, and a receiver held still holds the sender back.
BIG_SIZE=2000000000000
truncate -s "$BIG_SIZE" "$DIR_A/big.img"
truncate -s "$BIG_SIZE" "$DIR_B/bigb.img"
# make_tree DIR NAME: nested folders, an empty folder, a 0-byte file, a 3 GB
# sparse file, a UTF-8 name, odd modes and old times, a link, a FIFO and a
# file no one but root may read (all three skipped).
make_tree() {
    local t="$1/$2"
    mkdir -p "$t/nested/deeper" "$t/empty"
    head -c 5000 /dev/urandom > "$t/nested/deeper/five.bin"
    head -c 1 /dev/urandom > "$t/nested/one.bin"
    : > "$t/zero"
    printf 'caf\xc3\xa9\n' > "$t/café.txt"
    chmod 750 "$t/nested"
    chmod 600 "$t/zero"
    chmod 755 "$t/nested/deeper/five.bin"
    ln -s /etc/passwd "$t/link"
    mkfifo "$t/fifo"
    truncate -s 3000000000 "$t/nested/huge.img"
    printf 'not for others' > "$t/secret"
    chmod 000 "$t/secret"
    touch -h -d '2010-05-06 07:08:09.123456789' "$t/nested/deeper/five.bin" "$t/nested/deeper" "$t/empty"
    touch -d '2011-01-01 00:00:00' "$t/nested" "$t/café.txt" "$t"
}
screen_has() { screen "$1" | grep -q -- "$2"; }
mkdir -p "$DIR_A/dup" && printf 'x' > "$DIR_A/dup/inner.txt"
printf 'mine' > "$DIR_B/dup"
printf 'one' > "$DIR_A/t1.txt"
printf 'first' > "$DIR_A/a0.txt"
printf 'two' > "$DIR_A/t2.txt"
head -c 123457 /dev/urandom > "$DIR_A/small.bin"
touch -d '2001-02-03 04:05:06.5' "$DIR_A/small.bin"
chmod 640 "$DIR_A/small.bin"
start_pair || { echo "the stations did not start"; finish; exit 1; }

check "a file arrives whole" send A "$DIR_A" "$DIR_B" small.bin
check "its modification time is kept" test "$(stat -c %y "$DIR_B/small.bin")" = "$(stat -c %y "$DIR_A/small.bin")"
check "its permission bits are kept" test "$(stat -c %a "$DIR_B/small.bin")" = 640

check "A highlights big.img" select_entry A "$DIR_A" big.img
keys A F1
# B stops answering: A cannot finish the file (it is far past the window),
# so all that follows happens in the middle of the send.
check "B shows progress" wait_for B "Recieving: [0-9]+ Mb left" 20
pid_b=$(station_pid B)
kill -STOP "$pid_b"
check "B has stopped" wait_until 5 stopped "$pid_b"
# A size cut to 32 bits would leave less than 2 GB (or a negative count).
mb_left() { screen B | sed -n 's/.*Recieving: \([0-9]*\) Mb left.*/\1/p' | head -1; }
check "B receives it with its whole size" test "$(mb_left)" -gt $((BIG_SIZE / 1024768 - 100000))
keys A "texts cross"
check "A's typing line echoes while it sends" wait_for A "^Send: texts cross" 5
keys A Enter
keys A F1
check "F1 on it says it is being sent already" wait_for A "'big.img' is being sent already" 5
kill -CONT "$pid_b"
check "the line reaches B while the file streams" wait_for B "^MESSAGE: texts cross" 10
check "the file is still arriving" partial big.img "$DIR_B"
# F2 on the sender, with the receiver held so the send cannot have ended.
kill -STOP "$pid_b"
check "B has stopped again" wait_until 5 stopped "$pid_b"
keys A F2
check "the sender says it stopped the batch" wait_for A "The batch was stopped here" 5
kill -CONT "$pid_b"
check "the receiver says so too" wait_for B "the other station stopped the batch" 10
check "what arrived stays under its temporary name" partial big.img "$DIR_B"
keys A "still linked" Enter
check "the link stays" wait_for B "^MESSAGE: still linked" 10

# F2 on the receiver, with the sender held in the middle of the file.
check "B highlights bigb.img" select_entry B "$DIR_B" bigb.img
keys B F1
check "bigb.img is arriving" wait_for A "Recieving: [0-9]+ Mb left" 20
pid_b=$(station_pid B)
kill -STOP "$pid_b"
check "B has stopped" wait_until 5 stopped "$pid_b"
keys A F2
check "the receiver says it stopped the batch" wait_for A "The batch was stopped here" 5
kill -CONT "$pid_b"
check "the sender says so too" wait_for B "The other station stopped the batch" 10
check "what arrived stays under its temporary name" partial bigb.img "$DIR_A"
keys B "still linked too" Enter
check "the link stays" wait_for A "^MESSAGE: still linked too" 10

# A name taken by a file: dup is refused whole, t1.txt and t2.txt still arrive.
for name in dup t1.txt t2.txt; do
    select_entry A "$DIR_A" "$name" && keys A Insert
done
keys A F1
check "several tagged files arrive" wait_until 30 arrived t2.txt "$DIR_B" "$DIR_A"
check "and the first of them" arrived t1.txt "$DIR_B" "$DIR_A"
check "the receiver says why dup was refused" wait_for B "'dup' here is not a folder" 5
check "the sender says so too" wait_for A "Not sent: 'dup' here is not a folder" 5
check "the receiver's dup is untouched" test "$(cat "$DIR_B/dup")" = mine
check "nothing of the folder was made" test -z "$(ls -A "$DIR_B" | grep '^\.dup')"

# While a batch arrives, the receiver's list shows what is already in: a0.txt
# is listed while big.img, after it, is held in the middle.
select_entry A "$DIR_A" a0.txt && keys A Insert
select_entry A "$DIR_A" big.img && keys A Insert
keys A F1
check "big.img arrives after a0.txt" wait_for B "Recieving: [0-9]+ Mb left" 20
pid_a=$(station_pid A)
kill -STOP "$pid_a"
check "A has stopped" wait_until 5 stopped "$pid_a"
check "B lists a0.txt while the batch arrives" wait_until 5 screen_has B "│a0.txt "
kill -CONT "$pid_a"

keys A Escape
check "Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10
end_station A
end_station B

# Trees each way at once, each with a 3 GB sparse file and a file its
# sender may not read. Root reads every file, so as root both stations run
# as nobody, from copies of the programs nobody can reach. The panes are
# wide enough for the companion panel, whose history names what was skipped.
DIR_TA="$E2E_ROOT/ta" DIR_TB="$E2E_ROOT/tb" MEET="$E2E_ROOT/meet"
mkdir -p "$DIR_TA" "$DIR_TB" "$MEET"
make_tree "$DIR_TA" tree
make_tree "$DIR_TB" btree
truncate -s "$BIG_SIZE" "$DIR_TA/wide.img" "$DIR_TB/wideb.img"
tree_prefix="" tree_vantor=$VANTOR tree_korvel=$KORVEL unreadable=1
if [ "$(id -u)" -eq 0 ]; then
    if programs_for_others 65534; then
        tree_prefix="setpriv --reuid=65534 --regid=65534 --clear-groups --"
        tree_vantor=$OTHERS_VANTOR tree_korvel=$OTHERS_KORVEL
        chown -hR 65534:65534 "$DIR_TA" "$DIR_TB" "$MEET"
    else
        unreadable=0
        echo "skipped: a file its sender cannot read, as root reads every file and user 65534 cannot reach the programs"
    fi
fi
PANE_COLS=200 PANE_ROWS=40 VANTOR=$tree_vantor KORVEL=$tree_korvel \
    start_net A "$DIR_TA" "$tree_prefix" --local "$MEET/link.sock"
check "the tree senders start" wait_for A "Waiting for the other station" 10
PANE_COLS=200 PANE_ROWS=40 VANTOR=$tree_vantor KORVEL=$tree_korvel \
    start_net B "$DIR_TB" "$tree_prefix" --local "$MEET/link.sock"
check "and join" wait_for B "Local disk:" 10
# The panel's rows joined, runs of blanks made one.
CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"
panel_says() { screen_colours "$1" | $CELLS panel | tr '\n' ' ' | tr -s ' ' | grep -qF -- "$2"; }
panel_matches() { screen_colours "$1" | $CELLS panel | grep -qE -- "$2"; }
check "A highlights tree" select_entry A "$DIR_TA" tree
keys A Insert
check "B highlights btree" select_entry B "$DIR_TB" btree
keys B Insert
check "both sides send at once" press_together F1 3
same_tree() {  # same_tree FROM TO: contents, modes and times alike, the skipped left out
    diff -r -x link -x fifo -x secret "$1" "$2" >/dev/null 2>&1 &&
        [ "$(cd "$1" && find . ! -name link ! -name fifo ! -name secret -printf '%P %y %m %s %T@\n' | sort)" = \
          "$(cd "$2" && find . ! -name link ! -name fifo ! -name secret -printf '%P %y %m %s %T@\n' | sort)" ]
}
# 3 GB each way through the link takes a while on a loaded machine: the
# limits are generous, and nothing here measures time.
check "tree arrives whole on B" wait_until 900 same_tree "$DIR_TA/tree" "$DIR_TB/tree"
check "btree arrives whole on A" wait_until 900 same_tree "$DIR_TB/btree" "$DIR_TA/btree"
check "the 3 GB file is among them" test "$(stat -c %s "$DIR_TB/tree/nested/huge.img")" = 3000000000
check "the link was not followed" test ! -e "$DIR_TB/tree/link"
check "the FIFO was skipped" test ! -e "$DIR_TB/tree/fifo"
check "no temporary folder is left" test -z "$(ls -A "$DIR_TB" "$DIR_TA" | grep korvel-part)"
# The link and the FIFO (and the unreadable file) are left out: each side
# ends its batches with a line that counts them, and the receiver's history
# names each, as the sender's does.
left=$((2 + unreadable))
check "A ends counting what was left out" wait_for A "; $left left out" 10
check "B ends counting what was left out" wait_for B "; $left left out" 10
check "A's history names what B left out" wait_until 5 panel_says A "'btree/link' was left out by the other station: a symbolic link"
check "B's history names what A left out" wait_until 5 panel_says B "'tree/fifo' was left out by the other station: not a regular file or folder"
if [ "$unreadable" = 1 ]; then
    check "A's unreadable file was skipped" test ! -e "$DIR_TB/tree/secret"
    check "B's unreadable file was skipped" test ! -e "$DIR_TA/btree/secret"
    check "A's history says so" wait_until 5 panel_says A "Skipped 'tree/secret': Permission denied"
    check "B's history says so" wait_until 5 panel_says B "Skipped 'btree/secret': Permission denied"
fi
# A batch each way at once again, of files that cannot end while the test
# looks: both panels show both batches whole (the receiver learns the totals
# from the sender), texts cross meanwhile, and F2 on each side stops its own.
check "A highlights wide.img" select_entry A "$DIR_TA" wide.img
check "B highlights wideb.img" select_entry B "$DIR_TB" wideb.img
check "both sides send at once" press_together F1 3
WHOLE_IN="← batch 0 of 1 files, [0-9,]+ of 2,000,000,000,000 bytes, [0-9.]+ MB/s, [0-9:-]+ left, F2 stops"
WHOLE_OUT="→ batch 0 of 1 files, [0-9,]+ of 2,000,000,000,000 bytes, [0-9.]+ MB/s, [0-9:-]+ left, F2 stops"
check "B's panel shows the batch it receives whole" wait_until 20 panel_matches B "$WHOLE_IN"
check "and the one it sends" wait_until 5 panel_matches B "$WHOLE_OUT"
check "A's panel shows the batch it receives whole" wait_until 20 panel_matches A "$WHOLE_IN"
check "and the one it sends" wait_until 5 panel_matches A "$WHOLE_OUT"
keys A "ping" Enter
keys B "pong" Enter
check "A's line reaches B while both batches go" wait_for B "^MESSAGE: ping" 10
check "B's line reaches A" wait_for A "^MESSAGE: pong" 10
check "both batches are still under way" panel_says A "→ batch " && panel_says A "← batch "
keys A F2
check "A stops its batch" wait_for A "The batch was stopped here" 10
check "B's history says A stopped it" wait_until 10 panel_says B "the other station stopped the batch"
keys B F2
check "B stops its batch" wait_for B "The batch was stopped here" 10
check "A's history says B stopped it" wait_until 10 panel_says A "the other station stopped the batch"
check "no batch is left on either side" \
    wait_until 10 eval '! panel_says A " batch 0 of " && ! panel_says B " batch 0 of "'
keys A "after the trees" Enter
check "texts still cross" wait_for B "^MESSAGE: after the trees" 10
keys A Escape
check "Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10
end_station A
end_station B

# A write that fails on the receiver (here its file-size limit: ulimit -f
# counts KB, and 2 MB leaves room for the station's memory but not for
# a.bin) stops the whole batch: one line on each side, b.txt after it never
# arrives, and the link stays.
DIR_WA="$E2E_ROOT/wa" DIR_WB="$E2E_ROOT/wb"
mkdir -p "$DIR_WA/wtree" "$DIR_WB"
head -c 3000000 /dev/urandom > "$DIR_WA/wtree/a.bin"
printf 'after' > "$DIR_WA/wtree/b.txt"
printf 'later' > "$DIR_WA/z.txt"
start_net A "$DIR_WA" "" --local "$E2E_ROOT/limit.sock"
check "a sender starts" wait_for A "Waiting for the other station" 10
start_net B "$DIR_WB" "ulimit -f 2048 &&" --local "$E2E_ROOT/limit.sock"
check "a receiver with a file-size limit joins" wait_for B "Local disk:" 10
select_entry A "$DIR_WA" wtree && keys A Insert
select_entry A "$DIR_WA" z.txt && keys A Insert
keys A F1
check "the receiver says the batch stopped" wait_for B "The batch stopped: File too large" 60
check "the sender says so too" wait_for A "The other station stopped the batch: File too large" 10
check "nothing after the failed write arrived" test ! -e "$DIR_WB/z.txt"
check "the folder keeps its temporary name" test -z "$(ls -A "$DIR_WB" | grep -v '^\.wtree\.korvel-part')"
check "nor anything after a.bin in it" test ! -e "$DIR_WB/.wtree.korvel-part/b.txt"
check "the sender's batch is over: a file sent on its own arrives" send A "$DIR_WA" "$DIR_WB" z.txt
keys A "the link stays" Enter
check "the link stays" wait_for B "^MESSAGE: the link stays" 10
keys A Escape
check "Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10
end_station A
end_station B

# A sender that speaks only the seed's messages: the file goes as a header.
mkdir -p "$E2E_ROOT/sa" "$E2E_ROOT/sb"
head -c 54321 /dev/urandom > "$E2E_ROOT/sa/seed.bin"
touch -d '2001-01-01' "$E2E_ROOT/sa/seed.bin"
SOCK="$E2E_ROOT/seed.sock"
start_station A "$E2E_ROOT/sa" --local "$SOCK" --seed-messages
wait_for A "Waiting for the other station" 10
start_station B "$E2E_ROOT/sb" --local "$SOCK"
check "the stations start" wait_for B "Local disk:" 10
check "a seed sender's file arrives whole" send A "$E2E_ROOT/sa" "$E2E_ROOT/sb" seed.bin
# A header carries no time: the copy has the time it was written.
check "the copy does not carry the sender's time" test "$(stat -c %Y "$E2E_ROOT/sb/seed.bin")" -ge "$(date -d '-1 hour' +%s)"
# B tags for a peer that takes one file at a time: F1 says so, sends nothing.
check "B highlights seed.bin" select_entry B "$E2E_ROOT/sb" seed.bin
keys B Insert
keys B F1
check "F1 with tags says the other station takes one file at a time" \
    wait_for B "The other station takes one file at a time" 5
check "and nothing went" test -z "$(ls -A "$E2E_ROOT/sa" | grep -v '^seed\.bin$')"
keys A Escape
check "Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10

finish
