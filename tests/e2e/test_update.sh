#!/bin/bash
# A folder sent again updates the copy on the receiver: sent once, then on
# the sender one file changed (same size, other bytes, other time), one
# changed with its time put back (same size and time: only the sender's hash
# tells it apart), one added, and on the receiver a file of its own; a large
# file stays unchanged. Sent again: the new file arrives, both changed files
# are replaced with their old bytes kept as NAME~, the receiver's own file
# stays, the large file is not written again (its inode is the same), no
# temporary name is left, and both sides' last line says what was done.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A/docs/sub" "$DIR_B"
head -c 40000000 /dev/urandom > "$DIR_A/docs/large.bin"
head -c 3000 /dev/urandom > "$DIR_A/docs/a.txt"
head -c 2000 /dev/urandom > "$DIR_A/docs/sub/same-time.txt"
head -c 100 /dev/urandom > "$DIR_A/docs/sub/kept.txt"
touch -d '2021-03-04 05:06:07.5' "$DIR_A/docs/a.txt" "$DIR_A/docs/sub/same-time.txt" "$DIR_A/docs/sub/kept.txt"

check "the stations start" start_pair
select_entry A "$DIR_A" docs && keys A IC F1
check "the folder arrives the first time" wait_for B "Received 'docs': 4 files" 120
check "and the sender is done" wait_for A "Sent 'docs': 4 files" 30
check "the copy is equal" diff -r "$DIR_A/docs" "$DIR_B/docs"
large_inode=$(stat -c %i "$DIR_B/docs/large.bin")

cp "$DIR_A/docs/a.txt" "$E2E_ROOT/a.old"
cp "$DIR_A/docs/sub/same-time.txt" "$E2E_ROOT/same-time.old"
head -c 3000 /dev/urandom > "$DIR_A/docs/a.txt"
touch -d '2022-01-01 00:00:00' "$DIR_A/docs/a.txt"
head -c 2000 /dev/urandom > "$DIR_A/docs/sub/same-time.txt"
touch -r "$E2E_ROOT/same-time.old" "$DIR_A/docs/sub/same-time.txt"
printf 'new on the sender\n' > "$DIR_A/docs/sub/new.txt"
printf 'the receiver'"'"'s own\n' > "$DIR_B/docs/mine.txt"

select_entry A "$DIR_A" docs && keys A IC F1
line="Updated 'docs': 1 new, 2 replaced \(old kept as NAME~\), 2 the same"
check "the receiver says what the update did" wait_for B "$line" 120
check "the sender says the same" wait_for A "$line" 30
check "the new file arrived" cmp "$DIR_A/docs/sub/new.txt" "$DIR_B/docs/sub/new.txt"
check "the changed file is replaced" cmp "$DIR_A/docs/a.txt" "$DIR_B/docs/a.txt"
check "its old bytes are kept as NAME~" cmp "$E2E_ROOT/a.old" "$DIR_B/docs/a.txt~"
check "the file of the same size and time but other bytes is replaced" \
    cmp "$DIR_A/docs/sub/same-time.txt" "$DIR_B/docs/sub/same-time.txt"
check "and its old bytes kept" cmp "$E2E_ROOT/same-time.old" "$DIR_B/docs/sub/same-time.txt~"
check "the replaced file has the sender's time" \
    test "$(stat -c %Y "$DIR_B/docs/a.txt")" = "$(stat -c %Y "$DIR_A/docs/a.txt")"
check "the receiver's own file stays" test "$(cat "$DIR_B/docs/mine.txt")" = "the receiver's own"
check "the unchanged file is as it was" cmp "$DIR_A/docs/sub/kept.txt" "$DIR_B/docs/sub/kept.txt"
check "the large unchanged file was not written again" test "$(stat -c %i "$DIR_B/docs/large.bin")" = "$large_inode"
check "the large file is equal" cmp "$DIR_A/docs/large.bin" "$DIR_B/docs/large.bin"
check "no temporary name is left" test -z "$(find "$DIR_B" -name '*.korvel-part*')"

keys A Escape
check "the run ends" wait_for A "VANTOR-EXIT 0" 10
end_station A
end_station B
finish
