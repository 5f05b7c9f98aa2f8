#!/bin/bash
# Sends between two stations of this version: a file past 2 GB goes as an
# offer with its 64-bit size; while it goes, the sender's typing line echoes,
# a typed line reaches the peer, and F1 says that a send is under way. A
# station started with --seed-messages still sends a file as before.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
mkdir -p "$DIR_A"
truncate -s 3000000000 "$DIR_A/big.img"
head -c 123457 /dev/urandom > "$DIR_A/small.bin"
touch -d '2001-02-03 04:05:06.5' "$DIR_A/small.bin"
chmod 640 "$DIR_A/small.bin"
start_pair || { echo "the stations did not start"; finish; exit 1; }

check "a file arrives whole" send A "$DIR_A" "$DIR_B" small.bin
check "its modification time is kept" test "$(stat -c %y "$DIR_B/small.bin")" = "$(stat -c %y "$DIR_A/small.bin")"
check "its permission bits are kept" test "$(stat -c %a "$DIR_B/small.bin")" = 640

check "A highlights big.img" select_entry A "$DIR_A" big.img
keys A F1
check "B receives it with its whole size" wait_for B "Recieving 'big.img' \(3000000000 bytes\)" 20
# B stops answering: A cannot finish the file (3 GB is far past the window),
# so all that follows happens in the middle of the send.
check "B shows progress" wait_for B "Recieving: [0-9]+ Mb left" 20
pid_b=$(station_pid B)
kill -STOP "$pid_b"
check "B has stopped" wait_until 5 stopped "$pid_b"
keys A "texts cross"
check "A's typing line echoes while it sends" wait_for A "^Send: texts cross" 5
keys A Enter
keys A F1
check "F1 says a send is under way" wait_for A "A send is under way" 5
kill -CONT "$pid_b"
check "the line reaches B while the file streams" wait_for B "^MESSAGE: texts cross" 10
check "the file is still arriving" partial big.img "$DIR_B"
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
