#!/bin/bash
# Sends between two stations of this version: a file past 2 GB goes as an
# offer with its 64-bit size; while it goes, the sender's typing line echoes,
# a typed line reaches the peer, and F1 says that a send is under way; F2
# stops a batch on the sending and on the receiving side and the link stays;
# tagged trees cross each way at once and arrive whole (diff -r, modes and
# times), links and what is not a file or folder skipped; a folder whose name
# is taken on the receiver is refused with nothing of it sent. A station
# started with --seed-messages still sends a file as before.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B"
# Sparse files far larger than 2 GB, which a copy cannot finish while a test
# acts on it, however fast copies get.
BIG_SIZE=900000000000
truncate -s "$BIG_SIZE" "$DIR_A/big.img"
truncate -s "$BIG_SIZE" "$DIR_B/bigb.img"
# make_tree DIR NAME: nested folders, an empty folder, a 0-byte file, a UTF-8
# name, odd modes and old times, a link and a FIFO (both skipped).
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
    touch -h -d '2010-05-06 07:08:09.123456789' "$t/nested/deeper/five.bin" "$t/nested/deeper" "$t/empty"
    touch -d '2011-01-01 00:00:00' "$t/nested" "$t/café.txt" "$t"
}
make_tree "$DIR_A" tree
make_tree "$DIR_B" btree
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
check "F1 says a send is under way" wait_for A "A send is under way" 5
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

# Trees each way at once: tree from A, btree from B.
screen_has() { screen "$1" | grep -q -- "$2"; }
check "A highlights tree" select_entry A "$DIR_A" tree
keys A Insert
check "B highlights btree" select_entry B "$DIR_B" btree
keys B Insert
check "both sides send at once" press_together F1 3
same_tree() {  # same_tree FROM TO: contents, modes and times alike, the skipped left out
    diff -r -x link -x fifo "$1" "$2" >/dev/null 2>&1 &&
        [ "$(cd "$1" && find . ! -name link ! -name fifo -printf '%P %y %m %T@\n' | sort)" = \
          "$(cd "$2" && find . -printf '%P %y %m %T@\n' | sort)" ]
}
check "tree arrives whole on B" wait_until 60 same_tree "$DIR_A/tree" "$DIR_B/tree"
check "btree arrives whole on A" wait_until 60 same_tree "$DIR_B/btree" "$DIR_A/btree"
check "the link was not followed" test ! -e "$DIR_B/tree/link"
check "the FIFO was skipped" test ! -e "$DIR_B/tree/fifo"
check "no temporary folder is left" test -z "$(ls -A "$DIR_B" | grep korvel-part | grep -v big)"
check "A is ready again" wait_for A "F1: Send file" 10

# A taken name: dup is refused whole, t1.txt and t2.txt still arrive.
for name in dup t1.txt t2.txt; do
    select_entry A "$DIR_A" "$name" && keys A Insert
done
keys A F1
check "several tagged files arrive" wait_until 30 arrived t2.txt "$DIR_B" "$DIR_A"
check "and the first of them" arrived t1.txt "$DIR_B" "$DIR_A"
check "the receiver says why dup was refused" wait_for B "'dup' is already here" 5
check "the sender says so too" wait_for A "Not sent: 'dup' is already here" 5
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
keys A Escape
check "Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10

finish
