#!/bin/bash
# Browsing the local disk on a real station: the page and arrow keys move the
# highlight (and scroll the panel) as the list's arithmetic says, F1 enters a
# subdirectory with ".." listed first, and F1 on ".." goes back to the parent,
# listed from its top. A name stored with a combining accent (as macOS stores
# names) lists with the accent on its letter, and a directory of 5,004
# entries lists 500 and says so in the frame's bottom edge, which a whole
# list leaves alone.
source "$(dirname "$0")/lib.sh"

# The directory of station A: ".", "..", f01 to f40, then "sub" (43 entries).
mkdir -p "$E2E_ROOT/a/sub"
for i in $(seq -w 1 40); do echo "file $i" > "$E2E_ROOT/a/f$i"; done
echo inside > "$E2E_ROOT/a/sub/inside.txt"

# highlight_is NAME ROW ENTRY: until the highlight is on ROW, showing ENTRY.
highlight_is() {
    local name=$1 want="$2 $3" got
    local deadline=$((SECONDS + 5))
    while [ $SECONDS -le $deadline ]; do
        got=$(highlight "$name")
        [ "$got" = "$want" ] && return 0
        sleep 0.05
    done
    echo "--- highlight on '$got', wanted '$want'"
    screen "$name"
    return 1
}

# row_is NAME ROW REGEX: until row ROW of the pane matches REGEX.
row_is() {
    local name=$1 row=$2 pattern=$3
    local deadline=$((SECONDS + 5))
    while [ $SECONDS -le $deadline ]; do
        screen_line "$name" "$row" | grep -Eq -- "$pattern" && return 0
        sleep 0.05
    done
    echo "--- row $row is '$(screen_line "$name" "$row")', wanted /$pattern/"
    return 1
}

start_pair || { echo "the stations did not start"; finish; exit 1; }

check "the highlight starts on the first entry" highlight_is A 3 .

keys A PgDn
check "PgDn from the first entry highlights entry 17 on the last row" highlight_is A 20 f16
check "PgDn keeps the panel at its top" row_is A 3 '^ │\. +<DIR>'

keys A Down
check "Down on the last row scrolls the panel by one" highlight_is A 20 f17
check "the panel's first row is now entry 1" row_is A 3 '^ │\.\. +<DIR>'

keys A Up
check "Up moves the highlight up within the panel" highlight_is A 19 f16
check "Up does not scroll the panel" row_is A 3 '^ │\.\. +<DIR>'

keys A PgDn
check "PgDn moves 17 entries on" highlight_is A 20 f33
keys A PgDn
check "PgDn stops on the last entry" highlight_is A 20 sub
check "the subdirectory is listed as a directory" row_is A 20 '^ │sub +<DIR>  │'

keys A F1
check "F1 on the subdirectory lists it from its top" highlight_is A 3 .
check "the subdirectory lists '..' second" row_is A 4 '^ │\.\. +<DIR>  │'
check "the subdirectory lists its file" row_is A 5 '^ │inside\.txt +7 │'
check "the subdirectory lists nothing else" row_is A 6 '^ │ +│'

keys A Down
check "Down highlights '..'" highlight_is A 4 ..
keys A F1
check "F1 on '..' lists the parent from its top" highlight_is A 3 .
check "the parent's first file is back on row 5" row_is A 5 '^ │f01 +8 │'
check "the parent is listed from its top" row_is A 20 '^ │f16 +8 │'
check "a whole list leaves the frame's bottom edge alone" row_is A 21 '^ └(─){35}┘ *$'

mkdir "$E2E_ROOT/a/sub/many"
(cd "$E2E_ROOT/a/sub/many" && seq -f 'm%04g' 1 5002 | xargs touch)
: > "$E2E_ROOT/a/sub/"$'cafe\xcc\x81.txt'
keys A PgDn PgDn PgDn
check "PgDn three times reaches the subdirectory" highlight_is A 20 sub
keys A F1
check "a combining accent shows on its letter" row_is A 5 $'^ │cafe\xcc\x81\\.txt +0 │'
check "the entries after it are in their columns" row_is A 6 '^ │inside\.txt +7 │'
keys A Down Down Down Down
check "Down four times reaches the big directory" highlight_is A 7 many
keys A F1
check "500 of 5,004 entries listed says so in the frame" row_is A 21 '^ └(─){20} 500 of 5,004 ─┘ *$'
check "the list is there from its top" row_is A 5 '^ │m0001 +0 │'

finish
