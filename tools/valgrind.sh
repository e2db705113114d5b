#!/usr/bin/env bash
# make valgrind: installs Velmora from a fresh copy of the tree into a private
# library and runs the whole test suite under valgrind (R -d valgrind); fails
# when valgrind reports any error (exit status 42) or a test fails. Slow: run
# it on demand. Child R processes that the tests start are not traced.
# Valgrind's CPU has no AVX-512, so the core's paths traced are the scalar
# and AVX2 ones (the core asks the CPU, and valgrind answers for it).
#
# Environment: R (the R front end, default R), VALGRIND_OPTS (extra valgrind
# options). The work directory with the valgrind log is kept after a failure,
# or always with VELMORA_VALGRIND_KEEP=1.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-R}
command -v valgrind >/dev/null 2>&1 || {
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null 2>&1 || true
    apt-get install -y -qq --no-install-recommends valgrind >/dev/null 2>&1 || true
  fi
  command -v valgrind >/dev/null 2>&1 || { echo "valgrind: not installed" >&2; exit 1; }
}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-valgrind.XXXXXX")
mkdir -p "$work/tree" "$work/lib"
(cd "$root" && tar --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
    --exclude=./src/Makevars --exclude=./check --exclude='./*.Rcheck' -cf - .) |
  (cd "$work/tree" && tar -xf -)

echo "valgrind: installing VelmoraDesign and Velmora into $work/lib"
if ! "$R" CMD INSTALL --preclean --no-multiarch -l "$work/lib" "$work/tree/VelmoraDesign" \
    >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  exit 1
fi
if ! "$R" CMD INSTALL --preclean --no-multiarch -l "$work/lib" "$work/tree" \
    >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  exit 1
fi

export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
export NOT_CRAN=true
echo "valgrind: running the test suite (log: $work/valgrind.log)"
(cd "$work/tree" && "$R" -d "valgrind --error-exitcode=42 --log-file=$work/valgrind.log ${VALGRIND_OPTS:-}" \
  --vanilla --no-echo --no-restore -f tools/run-tests.R --args tests/testthat) 2>&1 |
  tee "$work/tests.log"
status=${PIPESTATUS[0]}
errors=$(grep -E 'ERROR SUMMARY' "$work/valgrind.log" | tail -n 1)
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$work/tests.log" | tail -n 1)
echo "valgrind: ${errors:-no error summary}"
[ "$status" = 42 ] && grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and)' \
  "$work/valgrind.log" | sort | uniq -c | sort -rn | head -n 20
echo "valgrind: exit status $status"
if [ "$status" = 0 ] && [ "${VELMORA_VALGRIND_KEEP:-0}" != 1 ]; then
  rm -rf "$work"
else
  echo "valgrind: work directory kept: $work"
fi
[ -n "$summary" ] && echo "$summary"
exit "$status"
