#!/bin/bash
# Sparse files move as their data: a 1 GB file that holds a few bytes at its
# start, in its middle and at its end arrives equal and as sparse as it was
# (a few kB on the disk, not 1 GB), on its own and inside a folder, and both
# sides count its holes as moved: the sender's history says it sent all of
# its bytes, the receiver's that it received them. A station that speaks only
# the seed's five messages gets the zeros as blocks, and the file arrives
# equal all the same; so does one received on a file system that keeps no
# holes (FAT, on a loop device: as root, with dosfstools).
source "$(dirname "$0")/lib.sh" "$1" "$2"
CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"
# A terminal wide enough for the companion panel, whose history is read.
export PANE_COLS=160 PANE_ROWS=40

SIZE=1000000000
# make_sparse FILE SIZE: SIZE bytes, of which only a few at the start, the
# middle and the end are written.
make_sparse() {
    rm -f "$1" && truncate -s "$2" "$1" &&
        printf start | dd of="$1" conv=notrunc status=none &&
        printf middle | dd of="$1" bs=1 seek=$(($2 / 2 + 7)) conv=notrunc status=none &&
        printf end | dd of="$1" bs=1 seek=$(($2 - 3)) conv=notrunc status=none
}
disk_kb() { du -k "$1" | cut -f1; }
# small_on_disk FILE: it takes less than 16 MB of the disk.
small_on_disk() {
    local kb
    kb=$(disk_kb "$1")
    echo "    $1 takes $kb kB on the disk"
    [ "$kb" -lt 16384 ]
}
panel_shows() { screen "$1" | $CELLS panel | tr '\n' ' ' | tr -s ' ' | grep -F -- "$2" >/dev/null; }

DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A/tree/sub" "$DIR_B"
make_sparse "$DIR_A/disk.img" "$SIZE"
make_sparse "$DIR_A/tree/sub/inner.img" "$SIZE"
printf 'a note\n' > "$DIR_A/tree/note.txt"
check "the file to send is sparse" small_on_disk "$DIR_A/disk.img"

start_pair || { echo "the stations did not start"; finish; exit 1; }
check "the sparse file arrives equal" send A "$DIR_A" "$DIR_B" disk.img
check "and as sparse" small_on_disk "$DIR_B/disk.img"
check "the sender counts all of its bytes as sent" wait_until 10 panel_shows A "Sent 1 file, 1,000,000,000 bytes"
check "the receiver counts all of them as received" \
    wait_until 10 panel_shows B "received 'disk.img', 1,000,000,000 bytes"

select_entry A "$DIR_A" tree && keys A IC F1
check "the folder arrives" wait_until 60 test -d "$DIR_B/tree"
check "equal" diff -r "$DIR_A/tree" "$DIR_B/tree"
check "its sparse file as sparse" small_on_disk "$DIR_B/tree/sub/inner.img"
end_station A
end_station B

# Onto a file system that keeps no holes: the receiver's FAT folder.
FAT="$E2E_ROOT/fat"
fat_ready() {
    [ "$(id -u)" -eq 0 ] || { echo "not root"; return 1; }
    command -v mkfs.vfat >/dev/null || { echo "no mkfs.vfat (dosfstools)"; return 1; }
    truncate -s 64M "$E2E_ROOT/fat.img" && mkfs.vfat "$E2E_ROOT/fat.img" >/dev/null 2>&1 ||
        { echo "mkfs.vfat failed"; return 1; }
    mkdir -p "$FAT" && out=$(mount -o loop "$E2E_ROOT/fat.img" "$FAT" 2>&1) ||
        { echo "it cannot be mounted here: $(head -1 <<<"$out")"; return 1; }
}
if why=$(fat_ready); then
    trap 'umount "$FAT" 2>/dev/null; e2e_cleanup' EXIT
    FAT_SIZE=30000000
    make_sparse "$DIR_A/fat.img" "$FAT_SIZE"
    start_station A "$DIR_A" --local "$E2E_ROOT/fat.sock"
    wait_for A "Waiting for the other station" 10
    start_station B "$FAT" --local "$E2E_ROOT/fat.sock"
    check "a station in a FAT folder joins" eval 'wait_for A "Local disk:" 10 && wait_for B "Local disk:" 10'
    check "the sparse file arrives equal there" send A "$DIR_A" "$FAT" fat.img
    check "its zeros written there, as FAT keeps no holes" test "$(disk_kb "$FAT/fat.img")" -ge $((FAT_SIZE / 1024 - 1024))
    end_station A
    end_station B
    umount "$FAT"
else
    echo "skipped: a file system without holes: $why"
fi

# Toward a station of the seed's five messages: blocks of zeros, as ever.
SEED_SIZE=60000000
mkdir -p "$E2E_ROOT/sa" "$E2E_ROOT/sb"
make_sparse "$E2E_ROOT/sa/seed.img" "$SEED_SIZE"
SOCK="$E2E_ROOT/seed.sock"
start_station A "$E2E_ROOT/sa" --local "$SOCK"
wait_for A "Waiting for the other station" 10
start_station B "$E2E_ROOT/sb" --local "$SOCK" --seed-messages
check "a seed station joins" eval 'wait_for A "Local disk:" 10 && wait_for B "Local disk:" 10'
check "the sparse file reaches it equal, as blocks" send A "$E2E_ROOT/sa" "$E2E_ROOT/sb" seed.img
check "written whole there" test "$(disk_kb "$E2E_ROOT/sb/seed.img")" -ge $((SEED_SIZE / 1024 - 1024))
end_station A
end_station B
finish
