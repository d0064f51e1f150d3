#!/bin/sh
# fresh_clone_test.sh SOURCE: a copy of the tree whose first `make` fails to configure (the
# libtelnet package missing, as an empty PKG_CONFIG_LIBDIR makes it) builds the door with the
# next `make`, without `make clean`.
set -eu

source=$1
if ! git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: nothing to copy the tree from"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The files of the working tree as they are now, tracked or new (deleted ones are left out).
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf -) 2>/dev/null | tar -C "$work" -xf -

fail() {
  echo "FAIL: $1"
  shift
  for log in "$@"; do
    echo "--- $log"
    tail -n 30 "$work/$log"
  done
  exit 1
}

# The packages are there (the tests were built); only pkg-config is kept from finding them.
if PKG_CONFIG_LIBDIR= PKG_CONFIG_PATH= make -C "$work" INSTALL_DEPS=no JOBS=4 \
  >"$work/first.log" 2>&1; then
  fail "make configured without libtelnet" first.log
fi
grep -q "libtelnet" "$work/first.log" || fail "the failed configure does not name libtelnet" first.log

make -C "$work" INSTALL_DEPS=no JOBS=4 >"$work/second.log" 2>&1 ||
  fail "make after the failed configure does not build" first.log second.log
"$work/build/vornwho" -? >"$work/switches.log" 2>&1 || fail "the door built does not run" switches.log
[ -x "$work/build/mkhost" ] || fail "mkhost was not built" second.log
if [ -e "$work/build/tests" ] && find "$work/build/tests" -name '*_tests' -type f | grep -q .; then
  fail "make built the tests" second.log
fi
echo "configure failed, then built the door"
