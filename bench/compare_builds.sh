#!/bin/sh
# Holds another commit's door against this tree's in the same run, since this machine's speed
# drifts too much for figures of different runs to compare: builds COMMIT in a directory of its
# own (from git archive; nothing in the worktree changes), then times both doors sending a
# 1 MiB ANSI screen to a caller (bench/screen_rate.py), in turns, ROUNDS times. Prints every
# round, the ranges, and the ratio of this tree's rate to COMMIT's (the median of the rounds'
# ratios) against the target of twice the rate.
#
# Usage: bench/compare_builds.sh COMMIT [ROUNDS]      (after make; needs python3)
set -eu
COMMIT=${1:?usage: bench/compare_builds.sh COMMIT [ROUNDS]}
ROUNDS=${2:-5}
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$HERE/build}
if ! git -C "$HERE" rev-parse --verify --quiet "$COMMIT^{commit}" >/dev/null; then
  echo "compare_builds.sh: no commit $COMMIT in $HERE (it needs the repository's history)" >&2
  exit 1
fi
WORK=$(mktemp -d /tmp/compare_builds.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "building $COMMIT in $WORK ..."
mkdir "$WORK/src"
git -C "$HERE" archive "$COMMIT" | tar -x -C "$WORK/src"
cmake -S "$WORK/src" -B "$WORK/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$WORK/build.log" 2>&1
cmake --build "$WORK/build" --target vornwho -j "$(nproc)" >>"$WORK/build.log" 2>&1 ||
  { tail -20 "$WORK/build.log"; exit 1; }

# The sample BBS, its caller calling in, with the big screen as VN!WHO.ANS.
BBS="$WORK/bbs"
mkdir "$BBS"
for f in "$HERE"/examples/bbs/*.txt; do
  "$BUILD/mkhost" build "$f" "$BBS/$(basename "$f" .txt)"
done
sed -e 's/^LocalLogon = .*/LocalLogon = 0/' -e 's/^ScreenLines = .*/ScreenLines = 0/' \
  -e 's/^BaudRate = .*/BaudRate = 28800/' "$HERE/examples/bbs/PCEDOOR.DA0.txt" >"$WORK/drop.txt"
"$BUILD/mkhost" build "$WORK/drop.txt" "$BBS/PCEDOOR.DA0"
cp "$HERE"/examples/bbs/*.ANS "$HERE"/examples/bbs/*.ASC "$BBS/"
"$BUILD/bench/display_profile" --screen-file "$BBS/VN!WHO.ANS"
SIZE=$((1024 * 1024))

RATE="python3 $HERE/bench/screen_rate.py"
printf '%-8s %14s %14s %8s\n' round "$COMMIT" "this tree" ratio
: >"$WORK/rounds"
i=1
while [ "$i" -le "$ROUNDS" ]; do
  old=$($RATE "$WORK/build/vornwho" "$BBS" $SIZE)
  new=$($RATE "$BUILD/vornwho" "$BBS" $SIZE)
  ratio=$(echo "$new $old" | awk '{printf "%.2f", $1 / $2}')
  printf '%-8s %9s MiB/s %9s MiB/s %7sx\n' "$i" "$old" "$new" "$ratio"
  echo "$old $new $ratio" >>"$WORK/rounds"
  i=$((i + 1))
done
sort -n -k3 "$WORK/rounds" | awk -v commit="$COMMIT" '
  { old[NR] = $1; new[NR] = $2; ratio[NR] = $3 }
  END {
    lo = 1e9; hi = 0; nlo = 1e9; nhi = 0
    for (i = 1; i <= NR; i++) {
      if (old[i] < lo) lo = old[i]; if (old[i] > hi) hi = old[i]
      if (new[i] < nlo) nlo = new[i]; if (new[i] > nhi) nhi = new[i]
    }
    median = ratio[int((NR + 1) / 2)]
    printf "%s: %.1f .. %.1f MiB/s; this tree: %.1f .. %.1f MiB/s; ratio %.2f .. %.2f, median %.2f\n",
           commit, lo, hi, nlo, nhi, ratio[1], ratio[NR], median
    printf "target: this tree at least twice as fast (median ratio >= 2): %s\n",
           (median >= 2) ? "met" : "NOT MET"
  }'
