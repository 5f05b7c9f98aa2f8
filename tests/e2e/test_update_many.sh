#!/bin/bash
# A folder of many small files sent again: each small file goes first as its
# hash alone and only those the receiver wants follow (both stations answer
# probes). Sent once: 300 small files in 10 folders, a file large enough to
# keep its own check, and a link. Then on the sender two small files
# changed (one of them with its size and time put back, so that only the
# hash tells it apart), one added in a folder of its own, the large file
# left alone. Sent again: exactly the two changed files are replaced, their
# old bytes kept as NAME~, the new one arrives, every other file keeps its
# inode (nothing else is written), the link stays, no temporary name is
# left, and both sides' last line counts 1 new, 2 replaced, 299 the same.
source "$(dirname "$0")/lib.sh" "$1" "$2"

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A/many" "$DIR_B"
python3 - "$DIR_A/many" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(300):
    sub = os.path.join(d, "d%d" % (i % 10))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%03d.txt" % i), "wb") as f:
        f.write(os.urandom(500 + i * 7))
PY
head -c 3000000 /dev/urandom > "$DIR_A/many/large.bin"
ln -s f000.txt "$DIR_A/many/d0/link"
touch -d '2021-03-04 05:06:07.5' "$DIR_A"/many/d*/f*.txt "$DIR_A/many/large.bin"

check "the stations start" start_pair
select_entry A "$DIR_A" many && keys A IC F1
check "the folder arrives the first time" wait_for B "Received 'many': 301 files" 120
check "and the sender is done" wait_for A "Sent 'many': 301 files" 30
check "the copy is equal" diff -r "$DIR_A/many" "$DIR_B/many"
inodes() { (cd "$DIR_B/many" && find . -type f ! -name '*~' -printf '%P %i\n' | LC_ALL=C sort); }
inodes > "$E2E_ROOT/inodes.first"

cp "$DIR_A/many/d3/f013.txt" "$E2E_ROOT/f013.old"
cp "$DIR_A/many/d7/f207.txt" "$E2E_ROOT/f207.old"
head -c 591 /dev/urandom > "$DIR_A/many/d3/f013.txt"
head -c 1949 /dev/urandom > "$DIR_A/many/d7/f207.txt"
touch -r "$E2E_ROOT/f207.old" "$DIR_A/many/d7/f207.txt"
mkdir "$DIR_A/many/fresh"
printf 'new on the sender\n' > "$DIR_A/many/fresh/new.txt"

select_entry A "$DIR_A" many && keys A IC F1
line="Updated 'many': 1 new, 2 replaced \(old kept as NAME~\), 299 the same"
check "the receiver says what the update did" wait_for B "$line" 120
check "the sender says the same" wait_for A "$line" 30
check "the copy is equal but for the old bytes kept" diff -r -x '*~' "$DIR_A/many" "$DIR_B/many"
check "the changed file's old bytes are kept" cmp "$E2E_ROOT/f013.old" "$DIR_B/many/d3/f013.txt~"
check "so are those of the one of the same size and time" cmp "$E2E_ROOT/f207.old" "$DIR_B/many/d7/f207.txt~"
check "no other old copy is kept" test "$(find "$DIR_B/many" -name '*~' | wc -l)" = 2
# Every file but the two replaced keeps its inode; the new one has its own.
inodes > "$E2E_ROOT/inodes.again"
changed=$(LC_ALL=C comm -3 "$E2E_ROOT/inodes.first" "$E2E_ROOT/inodes.again" | awk '{print $1}' | LC_ALL=C sort -u | tr '\n' ' ')
check "only the changed and the new files were written" test "$changed" = "d3/f013.txt d7/f207.txt fresh/new.txt "
check "the link stays" test "$(readlink "$DIR_B/many/d0/link")" = f000.txt
check "no temporary name is left" test -z "$(find "$DIR_B" -name '*.korvel-part*')"

keys A Escape
check "the run ends" wait_for A "VANTOR-EXIT 0" 10
end_station A
end_station B
finish
