#!/bin/sh
# install_test.sh SOURCE BUILD BUILD_TYPE: `make install` with PREFIX and DESTDIR puts every
# program of the build under DESTDIR/PREFIX/bin with its manual page under share/man/man1,
# and nothing anywhere else.
set -eu

source=$1
build=$2
type=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make -C "$source" install BUILD="$build" BUILD_TYPE="$type" INSTALL_DEPS=no \
  PREFIX=/opt/vornwho DESTDIR="$work/stage" >"$work/make.log" 2>&1 || {
  cat "$work/make.log"
  exit 1
}

failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
root=$work/stage/opt/vornwho
for program in vornwho mkhost; do
  [ -x "$root/bin/$program" ] || fail "$program is not installed"
done
for program in "$root"/bin/*; do
  name=$(basename "$program")
  [ -f "$root/share/man/man1/$name.1" ] || fail "$name has no manual page"
done
for page in "$source"/man/*.1; do
  cmp -s "$page" "$root/share/man/man1/$(basename "$page")" ||
    fail "$(basename "$page") is not installed as it is"
done
stray=$(cd "$work/stage" && find . -type f ! -path './opt/vornwho/bin/*' \
  ! -path './opt/vornwho/share/man/man1/*')
[ -z "$stray" ] || fail "installed elsewhere: $stray"
"$root/bin/vornwho" -? >"$work/help" 2>&1 || fail "the installed door does not run"
grep -q "Valid command line switches" "$work/help" || fail "the installed door shows no help"
"$root/bin/mkhost" --help >/dev/null 2>&1 || fail "the installed mkhost does not run"
[ "$failures" = 0 ] && echo "installed under DESTDIR$root"
[ "$failures" = 0 ]
