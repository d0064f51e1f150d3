#!/bin/sh
# install_deps_test.sh SOURCE: tools/install-deps against a stand-in dpkg database and apt-get,
# sudo and id: it installs exactly what is missing, through sudo only when not root, and
# touches nothing when everything is there.
set -eu

script=$1/tools/install-deps
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"
# Only what the script needs from the system, so that node and npm are there only when a
# case puts them there.
for tool in sh awk sort env; do ln -s "$(command -v "$tool")" "$bin/$tool"; done

# dpkg-query -W -f FORMAT PACKAGE...: every package but those in $MISSING is installed.
cat >"$bin/dpkg-query" <<'FAKE'
#!/bin/sh
shift 3
for pkg; do
  case " $MISSING " in *" $pkg "*) ;; *) echo "ii  $pkg" ;; esac
done
FAKE
cat >"$bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $* (as $(id -u))" >>"$LOG"
FAKE
cat >"$bin/sudo" <<'FAKE'
#!/bin/sh
echo "sudo" >>"$LOG"
FAKE_UID=0 exec "$@"
FAKE
cat >"$bin/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
printf '#!/bin/sh\n' >"$work/present"
chmod +x "$bin"/* "$work/present"

failures=0
# check NAME TARGETS MISSING UID NODE SUDO EXPECTED_RC EXPECTED_LOG [SAID]
#   NODE: yes puts node and npm on the path; SUDO: no takes sudo away; SAID: text the output
#   must hold.
check() {
  name=$1 targets=$2 missing=$3 uid=$4 node=$5 sudo=$6 rc=$7 expected=$8 said=${9:-}
  rm -f "$bin/node" "$bin/npm" "$work/log"
  : >"$work/log"
  [ "$node" = yes ] && cp "$work/present" "$bin/node" && cp "$work/present" "$bin/npm"
  [ "$sudo" = no ] && mv "$bin/sudo" "$work/sudo.away"
  got=0
  # shellcheck disable=SC2086
  env -i PATH="$bin" LOG="$work/log" MISSING="$missing" FAKE_UID="$uid" \
    INSTALL_DEPS="${INSTALL_DEPS_CASE:-yes}" sh "$script" $targets >"$work/out" 2>&1 || got=$?
  [ "$sudo" = no ] && mv "$work/sudo.away" "$bin/sudo"
  log=$(cat "$work/log")
  if [ "$got" != "$rc" ] || [ "$log" != "$expected" ]; then
    echo "FAIL $name: exit $got (expected $rc)"
    echo "  apt-get calls: $log"
    echo "  expected:      $expected"
    sed 's/^/  output: /' "$work/out"
    failures=$((failures + 1))
  elif [ "$rc" = 0 ] && [ -z "$expected" ] && [ -z "$said" ] && [ -s "$work/out" ]; then
    echo "FAIL $name: says something when nothing is to be done: $(cat "$work/out")"
    failures=$((failures + 1))
  elif [ -n "$said" ] && ! grep -qF -- "$said" "$work/out"; then
    echo "FAIL $name: the output does not say \"$said\": $(cat "$work/out")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

update="apt-get update -q (as 0)"
check "all there: nothing" run "" 1000 yes yes 0 ""
check "tests all there: nothing" "test asan" "" 1000 yes yes 0 ""
check "missing, user: through sudo" run "libtelnet-dev" 1000 no yes 0 \
  "sudo
$update
sudo
apt-get install -y -q libtelnet-dev (as 0)"
check "missing, root: no sudo" run "cmake libtelnet-dev" 0 no no 0 \
  "$update
apt-get install -y -q cmake libtelnet-dev (as 0)"
check "missing, user without sudo: refused" run "cmake" 1000 no no 1 "" \
  "installing them needs root or sudo: cmake"
check "the door alone wants no test packages" run "googletest tmux" 1000 no yes 0 ""
check "tests want node, npm and gtest" test "googletest" 0 no yes 0 \
  "$update
apt-get install -y -q googletest nodejs npm (as 0)"
check "pictures want ansilove" pictures "ansilove" 0 no yes 0 \
  "$update
apt-get install -y -q ansilove (as 0)"
check "an unknown target" launch "" 0 yes yes 2 "" "no packages known for 'launch'"
INSTALL_DEPS_CASE=no check "INSTALL_DEPS=no: nothing" run "cmake" 0 no yes 0 ""

[ "$failures" = 0 ]
