#!/bin/sh
# Keeps the library small enough to read: no file over 350 lines and no
# function body over 40 lines under source/.  A body is what lies between a
# brace alone on its line (the house style for functions) and the closing
# brace at the same indentation; braces of classes, enums, namespaces and
# initialisers do not count.  Prints each offender; exit status 1 if any.
set -eu
cd "$(dirname "$0")/.."
files=$(find source -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
# shellcheck disable=SC2086
awk '
FNR == 1 { depth = 0; previous = "" }
FNR == 351 { printf "%s: over 350 lines\n", FILENAME; bad = 1 }
/^ *\{[ \t]*$/ && previous !~ /(=|enum|struct|class|namespace)([^a-zA-Z_]|$)/ {
    match($0, /^ */); indent[++depth] = RLENGTH; start[depth] = FNR; head[depth] = previous
}
/^ *\}[ \t;]*$/ && depth > 0 {
    match($0, /^ */)
    if (RLENGTH == indent[depth]) {
        if (FNR - start[depth] - 1 > 40) {
            sub(/^ */, "", head[depth])
            printf "%s:%d: %d lines: %s\n", FILENAME, start[depth] - 1, FNR - start[depth] - 1, head[depth]
            bad = 1
        }
        depth--
    }
}
{ previous = $0 }
END { exit bad }
' $files
