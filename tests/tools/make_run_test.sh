#!/bin/sh
# make_run_test.sh SOURCE BUILD BUILD_TYPE: two `make run`s at once, the first waiting for its
# key while the second runs to its end: each has a sample BBS of its own, the second leaves the
# first's alone, both show the WHO screen, and neither leaves its sample BBS behind.
set -eu

source=$1
build=$2
type=$3
# As the sysop gives it: relative to the tree (`build` unless the tests were built elsewhere).
relative=$(realpath --relative-to="$source" "$build")
work=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$work"' EXIT

# make run with a screen dump of its own, on the real clock (a virtual one would run straight
# to the inactivity time-out of a door that waits for its key).
run() {  # NAME
  TAVRIN_SCREEN_DUMP="$work/$1.dump" \
    make -s -C "$source" run BUILD="$relative" BUILD_TYPE="$type" INSTALL_DEPS=no
}
samples() { find "$build" -maxdepth 1 -name 'bbs*' -type d | sort; }

before=$(samples)
mkfifo "$work/keys"
run first <"$work/keys" >"$work/first.log" 2>&1 &
first=$!
exec 3>"$work/keys"  # the first run's key comes when this says

# The first run's sample BBS, once it is whole (the screens are copied last), and a second for
# its door to have read its drop file.
dir=""
for _ in $(seq 200); do
  dir=$(samples | grep -vxF -- "$before" | head -n 1 || true)
  [ -n "$dir" ] && [ -f "$dir/VN!WHO.ANS" ] && break
  dir=""
  sleep 0.1
done
[ -n "$dir" ] || { echo "FAIL: the first run made no sample BBS"; cat "$work/first.log"; exit 1; }
sleep 1
inode=$(stat -c %i "$dir")

failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
printf x | run second >"$work/second.log" 2>&1 || fail "the second run failed: $(cat "$work/second.log")"
[ "$(stat -c %i "$dir" 2>/dev/null || true)" = "$inode" ] ||
  fail "the second run took the first run's sample BBS ($dir)"

printf x >&3
exec 3>&-
status=0
wait "$first" || status=$?
[ "$status" = 0 ] || fail "the first run ended with $status: $(cat "$work/first.log")"
for name in first second; do
  grep -q "Mira Halvorsen" "$work/$name.dump" 2>/dev/null || fail "the $name run showed no WHO screen"
done
[ "$(samples)" = "$before" ] || fail "sample BBSes left behind: $(samples | grep -vxF -- "$before")"
[ "$failures" = 0 ] && echo "two runs side by side, each on its own sample BBS"
[ "$failures" = 0 ]
