#!/usr/bin/env bash
# Usage: help_without_display.sh PELLUMO
# pellumo --help and --version print their text and exit with 0 before any window
# or display is needed: run here with no display at all.
set -uo pipefail
program=$1
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
status=0
check() {  # check WHAT STATUS OUTPUT WORDS...
  local what=$1 code=$2 out=$3
  shift 3
  [ "$code" -eq 0 ] || { echo "$what: exit status $code"; status=1; }
  local words
  for words in "$@"; do
    grep -qF -- "$words" <<<"$out" || { echo "$what: no \"$words\" in:"; echo "$out"; status=1; }
  done
}
out=$(timeout 10 "$program" --help 2>&1)
check "--help" $? "$out" "Usage: pellumo [OPTION]... [MODULE]" "--interpolation NAME" "--version"
out=$(timeout 10 "$program" -h 2>&1)
check "-h" $? "$out" "Usage: pellumo"
out=$(timeout 10 "$program" some.mod --version 2>&1)
check "--version" $? "$out" "pellumo ${PELLUMO_VERSION:-}"
[ "$(wc -l <<<"$out")" -eq 1 ] || { echo "--version prints one line: $out"; status=1; }
[ $status -eq 0 ] && echo "pellumo answers --help and --version without a display"
exit $status
