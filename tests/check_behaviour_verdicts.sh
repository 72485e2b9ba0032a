#!/usr/bin/env bash
# Usage: check_behaviour_verdicts.sh SOURCE
# scripts/check-behaviour-tests on a stand-in build whose test programs answer each
# flip as told: flip 0 makes one program hang, flip 1 makes one fail, flip 2 makes
# one skip its tests (exit 77), and with no flip all pass. A hang must come out as
# its own verdict, never as a catch; a skip as no catch.
set -uo pipefail
src=$1
work=$(mktemp -d /tmp/pellumo-verdicts-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tests"
printf 'PELLUMO_BEHAVIOUR_MUTATION:BOOL=ON\nCMAKE_PROJECT_NAME:STATIC=Pellumo\nCMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_MAKE_PROGRAM:FILEPATH=%s\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$(command -v ninja)" \
  "$src" >"$work/CMakeCache.txt"
cat >"$work/program" <<'PROGRAM'
#!/usr/bin/env bash
[ "$(basename "$0")" = play_rules_test ] || exit 0
case "${PELLUMO_FLIP_BEHAVIOUR:-}" in
  0) exec sleep 30 ;;
  1) exit 1 ;;
  2) exit 77 ;;
esac
exit 0
PROGRAM
chmod +x "$work/program"
printf 'ninja_required_version = 1.5\nrule nothing\n  command = true\n' >"$work/build.ninja"
for source in "$src"/tests/*_test.cpp; do
  p=$(basename "$source" .cpp)
  ln -s "$work/program" "$work/tests/$p"
  printf 'build %s: phony\n' "$p" >>"$work/build.ninja"
done
out=$("$src/scripts/check-behaviour-tests" -t 2 "$work" 0 1 2 2>&1)
status=$?
echo "$out"
failed=0
expect() { grep -qE -- "$1" <<<"$out" || { echo "expected a line matching: $1"; failed=1; }; }
expect '^0 [A-Za-z0-9]+ TIMED OUT in play_rules_test$'
expect '^1 [A-Za-z0-9]+ CAUGHT by play_rules_test$'
expect '^2 [A-Za-z0-9]+ MISSED$'
expect '^1 of 3 flips caught, 1 timed out$'
[ $status -ne 0 ] || { echo "exit status 0 although flips were not caught"; failed=1; }
exit $failed
