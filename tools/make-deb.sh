#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian package from a copy of the tree (dpkg-buildpackage writes
# beside the tree it builds, which must not be outside this one) and leaves
# the .deb, its -dbgsym .deb, the .changes that lists both and the .buildinfo in
# the folder given. A version given second builds the copy as that version (a
# local rebuild: the program reports it, the changelog gets an entry for it).
#   tools/make-deb.sh [folder] [version]
set -eu
out=${1:-deb}
version=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
work="$out/work"
rm -rf "$work"
mkdir -p "$work/qel"
cd "$root"
# The files of the tree, edits not yet committed included; no build output.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done; true' sh |
        xargs -0 cp --parents -a -t "$work/qel"
else
    tar -c --exclude='./build*' --exclude="./$(basename "$out")" . | tar -x -C "$work/qel"
fi
cd "$work/qel"
if [ -n "$version" ]; then
    sed -i "s/^project(qel VERSION [0-9.]*/project(qel VERSION $version/" CMakeLists.txt
    grep -q "^project(qel VERSION $version " CMakeLists.txt || {
        echo "make-deb.sh: $version is no version CMake takes (numbers and dots)" >&2
        exit 2
    }
    maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' debian/changelog | head -n 1)
    { printf 'qel (%s) unstable; urgency=medium\n\n  * Local rebuild.\n\n -- %s  %s\n\n' \
        "$version" "$maintainer" "$(date -R)"; cat debian/changelog; } >debian/changelog.new
    mv debian/changelog.new debian/changelog
fi
dpkg-buildpackage -us -uc -b
cd "$work"
# The .changes lists the -dbgsym package too: it stays beside it.
rm -f "$out"/qel_*.deb "$out"/qel-dbgsym_*.deb "$out"/qel_*.changes "$out"/qel_*.buildinfo
mv qel_*.deb qel_*.changes qel_*.buildinfo "$out/"
for f in qel-dbgsym_*.deb; do
    [ -e "$f" ] && mv "$f" "$out/"
done
rm -rf "$work"
ls "$out"/qel_*.deb
