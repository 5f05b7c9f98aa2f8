#!/usr/bin/env bash
# Removes the files that the last install put in place, as CMake's manifest
# lists them, under $DESTDIR when the install was staged there, then the
# station program's own directory once it is empty.
# Usage: DESTDIR=... uninstall.sh BUILD/install_manifest.txt
set -u
manifest=$1
stage=${DESTDIR:-}
if [ ! -f "$manifest" ]; then
    echo "Nothing to uninstall: $manifest is missing (make install writes it)." >&2
    exit 1
fi
status=0
while IFS= read -r file || [ -n "$file" ]; do  # the manifest ends without a line break
    [ -n "$file" ] || continue
    file="$stage$file"
    if [ -e "$file" ] || [ -L "$file" ]; then
        if rm -f -- "$file"; then echo "Removed $file"; else status=1; fi
    else
        echo "Not there: $file"
    fi
    # libexec/korvel is ours alone; bin and share/man/man1 are shared with others.
    dir=$(dirname -- "$file")
    if [ "$(basename -- "$dir")" = korvel ] && [ -d "$dir" ]; then
        rmdir -- "$dir" 2>/dev/null && echo "Removed $dir/"
    fi
done < "$manifest"
exit $status
