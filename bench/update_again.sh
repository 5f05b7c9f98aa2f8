#!/bin/bash
# A folder of many small files sent, then sent again with one file changed,
# in the same run: the second send updates the copy on the receiver (every
# other file checked by the sender's hash and skipped), and the line printed
# gives both times and their ratio. Not a test: nothing is asserted.
#
#   bash bench/update_again.sh build/vantor build/korvel [FILES]   (10000 unless given)
source "$(dirname "$0")/../tests/e2e/lib.sh" "$1" "$2"
N=${3:-10000}
DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A/many" "$DIR_B"
# FILES files of 1000 to 4000 random bytes in 50 folders.
python3 - "$DIR_A/many" "$N" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    sub = os.path.join(d, "d%02d" % (i % 50))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.txt" % i), "wb") as f:
        f.write(os.urandom(1000 + i % 3000))
PY
start_pair || exit 1
select_entry A "$DIR_A" many && keys A IC F1
t0=$(date +%s.%N)
wait_for A "Sent 'many'" 900 > /dev/null || exit 1
t1=$(date +%s.%N)
head -c 1500 /dev/urandom > "$DIR_A/many/d07/f00007.txt"
select_entry A "$DIR_A" many && keys A IC F1
t2=$(date +%s.%N)
wait_for A "Updated 'many'" 900 > /dev/null || exit 1
t3=$(date +%s.%N)
screen B | tail -1
python3 -c "a = $t1 - $t0; b = $t3 - $t2; print('%d files: first send %.2f s, sent again %.2f s, ratio %.2f' % ($N, a, b, b / a))"
