#!/usr/bin/env bash
# make sanitize: builds Velmora with AddressSanitizer and UndefinedBehaviorSanitizer
# from a fresh copy of the tree into a private library, runs the whole test
# suite in an R whose executable alone has the sanitizer runtime preloaded, and
# fails on any sanitizer report with a frame of the package. Reports without
# such a frame (R itself, the system libraries) are listed separately. The
# suite runs the core on every path that the machine runs (scalar, AVX2,
# AVX-512: test-kernels.R, and the fuzz test of long columns once per path).
#
# Environment: R (the R front end, default R), VELMORA_FUZZ_N (calls of the
# bad-input fuzz test, default 2000), VELMORA_SANITIZE_KEEP=1 keeps the work
# directory (it is always kept after a failure), VELMORA_SANITIZE_TESTS runs
# only the named test files with the helpers (e.g. "kernels fuzz" for
# test-kernels.R and test-fuzz.R).
# The last line of output is the test runner's "N passed, M failed, K skipped".
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-R}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-sanitize.XXXXXX")
tree="$work/tree"
lib="$work/lib"
logs="$work/logs"
mkdir -p "$tree" "$lib" "$logs"

die() {
  echo "sanitize: $*" >&2
  echo "sanitize: work directory kept: $work" >&2
  exit 1
}

R_HOME=$("$R" RHOME) || die "cannot run $R"
export R_HOME

# The sanitizer runtime of the compiler that R builds packages with. gcc ships
# it (libasan, libubsan); install it when it is missing and we may.
cxx=$("$R" CMD config CXX17 2>/dev/null | awk '{print $1}')
[ -n "$cxx" ] || cxx=$("$R" CMD config CXX | awk '{print $1}')
find_asan() {
  local f
  f=$("$cxx" -print-file-name=libasan.so 2>/dev/null)
  case "$f" in /*) [ -e "$f" ] && { echo "$f"; return; } ;; esac
  for f in /usr/lib/*/libasan.so.* /usr/lib64/libasan.so.*; do
    [ -e "$f" ] && { echo "$f"; return; }
  done
}
asan=$(find_asan)
if [ -z "$asan" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "sanitize: installing the sanitizer runtime"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null 2>&1 || true
  ver=$("$cxx" -dumpversion 2>/dev/null | cut -d. -f1)
  apt-get install -y -qq --no-install-recommends "libgcc-${ver}-dev" >/dev/null 2>&1 ||
    apt-get install -y -qq --no-install-recommends libasan8 libubsan1 >/dev/null 2>&1 || true
  asan=$(find_asan)
fi
[ -n "$asan" ] || die "no AddressSanitizer runtime (libasan) found for $cxx"

# A fresh copy of the tree: R CMD INSTALL would reuse stale object files.
(cd "$root" && tar --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
    --exclude=./src/Makevars --exclude=./check --exclude='./*.Rcheck' -cf - .) |
  (cd "$tree" && tar -xf -) || die "cannot copy the tree"

san="-fsanitize=address,undefined -fno-sanitize=float-divide-by-zero -fno-omit-frame-pointer"
cat >"$work/Makevars" <<EOF
SAN = $san
CFLAGS += \$(SAN)
CXXFLAGS += \$(SAN)
CXX11FLAGS += \$(SAN)
CXX14FLAGS += \$(SAN)
CXX17FLAGS += \$(SAN)
CXX20FLAGS += \$(SAN)
LDFLAGS += -fsanitize=address,undefined
EOF

echo "sanitize: installing VelmoraDesign and Velmora with $san"
if ! R_MAKEVARS_USER="$work/Makevars" "$R" CMD INSTALL --preclean --no-test-load \
    --no-multiarch -l "$lib" "$tree/VelmoraDesign" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  die "installation of VelmoraDesign failed"
fi
if ! R_MAKEVARS_USER="$work/Makevars" "$R" CMD INSTALL --preclean --no-test-load \
    --no-multiarch -l "$lib" "$tree" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  die "installation failed"
fi
so="$lib/Velmora/libs/Velmora.so"
[ -f "$so" ] || die "no shared library at $so"
if command -v nm >/dev/null 2>&1; then
  n_init=$(nm -D "$so" | grep -c '__asan_init')
else
  n_init=$(grep -c '__asan_init' "$so")
fi
[ "${n_init:-0}" -gt 0 ] || die "$so is not instrumented (no __asan_init)"

# R's executable started by its loader with the runtime preloaded: the preload
# is not in the environment, so the shell tools and programs that R starts run
# without it. The suite runs under an R home of links to the real one whose
# bin/R is such a starter, so that the child R processes which tests start
# (callr uses R.home("bin")/R, Rscript uses $RHOME/bin/R) are preloaded too.
rbin="$R_HOME/bin/exec/R"
loader=$(readelf -l "$rbin" 2>/dev/null | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
rhome="$work/rhome"
mkdir -p "$rhome/bin"
for f in "$R_HOME"/* "$R_HOME"/bin/*; do
  rel=${f#"$R_HOME"/}
  case "$rel" in bin|bin/R) ;; *) ln -s "$f" "$rhome/$rel" ;; esac
done
{
  echo '#!/bin/sh'
  echo "# R with $asan preloaded into its executable only"
  echo 'case "${1:-}" in'
  printf '  CMD|RHOME|--print-home|--version|-h|--help) unset R_HOME RHOME; exec %s/bin/R "$@" ;;\n' "$R_HOME"
  echo 'esac'
  printf 'R_HOME=%s; export R_HOME\n' "$rhome"
  for v in share include doc; do
    d=$("$R" --vanilla --no-echo -e "cat(R.home('$v'))")
    V=$(echo "$v" | tr 'a-z' 'A-Z')
    printf 'R_%s_DIR=%s; export R_%s_DIR\n' "$V" "$d" "$V"
  done
  echo '. "$R_HOME/etc/ldpaths"'
  if [ -n "$loader" ] && "$loader" --help 2>/dev/null | grep -q -- '--preload'; then
    printf 'exec %s --preload %s "$R_HOME/bin/exec/R" "$@"\n' "$loader" "$asan"
  else
    # Older loaders: the preload goes through the environment, and so reaches
    # the programs that R starts (their reports are counted as others).
    printf 'LD_PRELOAD=%s exec "$R_HOME/bin/exec/R" "$@"\n' "$asan"
  fi
} >"$rhome/bin/R"
chmod +x "$rhome/bin/R"

export RHOME="$rhome"
export PATH="$rhome/bin:$PATH"
export VELMORA_FUZZ_N="${VELMORA_FUZZ_N:-2000}"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:allow_user_segv_handler=0:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
export NOT_CRAN=true

tests_dir=tests/testthat
if [ -n "${VELMORA_SANITIZE_TESTS:-}" ]; then
  tests_dir=tests/subset
  mkdir -p "$tree/$tests_dir"
  cp "$tree"/tests/testthat/helper-*.R "$tree/$tests_dir"/ 2>/dev/null
  cp "$tree"/tests/testthat/setup*.R "$tree/$tests_dir"/ 2>/dev/null
  for name in $VELMORA_SANITIZE_TESTS; do
    [[ "$name" =~ ^[A-Za-z0-9_-]+$ ]] || die "not a test name: $name"
    cp "$tree/tests/testthat/test-$name.R" "$tree/$tests_dir"/ ||
      die "no test file test-$name.R"
  done
fi
echo "sanitize: running the test suite (fuzz: $VELMORA_FUZZ_N calls; $tests_dir)"
(cd "$tree" && "$rhome/bin/R" --vanilla --no-echo --no-restore \
  -f tools/run-tests.R --args "$tests_dir") 2>&1 | tee "$work/tests.log"
status=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$work/tests.log" | tail -n 1)

# Every report of every process (the suite's R and its child R processes),
# split into records: one per leak of a LeakSanitizer report, one per
# AddressSanitizer error, one per UndefinedBehaviorSanitizer diagnostic.
# A record is the package's when one of its frames is in Velmora.so or in
# the package's sources.
shopt -s nullglob
files=("$logs"/asan.* "$logs"/ubsan.*)
awk -v pkgdir="$tree/src/" -v designdir="$tree/VelmoraDesign/src/" -v mine="$work/package-reports.txt" \
    -v other="$work/other-reports.txt" '
  # A block that the dynamic loader allocated (frame #1 in its code) is the
  # loader'"'"'s: the frames under it are start-up stack contents that may happen
  # to point into Velmora.so once it is mapped.
  function loader_block(r,   m) {
    if (!match(r, /\n *#1 [^\n]*/)) return 0
    m = substr(r, RSTART, RLENGTH)
    return m ~ / in (_dl_|elf_)|[ \/](dl-[a-z0-9_-]+[.][ch]|rtld[.]c):|ld-linux/
  }
  function flush() {
    if (rec == "") return
    if ((index(rec, "Velmora.so") || index(rec, "VelmoraDesign.so") || index(rec, pkgdir) || index(rec, designdir)) && !loader_block(rec)) { print rec "\n" > mine; n_mine++ }
    else { print rec "\n" > other; n_other++ }
    rec = ""
  }
  FNR == 1 { flush(); head = "" }
  /^==[0-9]+==ERROR: LeakSanitizer/ { flush(); head = FILENAME ": " $0; next }
  # allocator_may_return_null: a refused allocation is an R error, not a fault
  /WARNING: AddressSanitizer failed to allocate/ { flush(); next }
  /^==[0-9]+==(ERROR|WARNING): AddressSanitizer/ || /runtime error:/ {
    flush(); rec = FILENAME ": " $0; next }
  /^(Direct|Indirect) leak of/ { flush(); rec = head "\n" $0; next }
  /^SUMMARY:/ { flush(); next }
  /^=+$/ { next }
  { if (rec != "") rec = rec "\n" $0 }
  END {
    flush()
    printf "%d %d\n", n_mine + 0, n_other + 0 > (mine ".count")
  }' /dev/null "${files[@]}"
read -r n_pkg n_other <"$work/package-reports.txt.count"

if [ "$n_other" -gt 0 ]; then
  echo
  echo "sanitize: $n_other report(s) without a frame of the package (R, system libraries), by kind and first frame:"
  # one line per record: what it is and where it was allocated or raised
  awk 'BEGIN { RS = ""; FS = "\n" }
    { what = ""; where = ""
      for (k = 1; k <= NF; k++) {
        if (what == "" && $k ~ /leak of/) what = $k
        if (where == "" && $k ~ /^ *#[0-9]+ / && $k !~ /libsanitizer|interceptor/) where = $k
      }
      if (what == "") { what = $1; sub(/^[^ ]*: (==[0-9]+==)?/, "", what) }
      sub(/^ *#[0-9]+ 0x[0-9a-f]+ /, "", where)
      print what " | " where }' "$work/other-reports.txt" | sort | uniq -c | sort -rn | head -n 20
  echo "sanitize: in full: $work/other-reports.txt (kept after a failure or with VELMORA_SANITIZE_KEEP=1)"
fi
fail=0
if [ "$n_pkg" -gt 0 ]; then
  echo
  echo "sanitize: $n_pkg report(s) from package code:"
  cat "$work/package-reports.txt"
  fail=1
fi
if [ -z "$summary" ]; then
  echo "sanitize: the test run ended without its summary (exit status $status)"
  fail=1
elif ! echo "$summary" | grep -qE '^[0-9]+ passed, 0 failed'; then
  fail=1
fi
echo "sanitize: $n_pkg report(s) from package code, $n_other other(s)"
if [ "$fail" = 0 ] && [ "${VELMORA_SANITIZE_KEEP:-0}" != 1 ]; then
  rm -rf "$work"
else
  echo "sanitize: work directory kept: $work"
fi
[ -n "$summary" ] && echo "$summary"
exit "$fail"
