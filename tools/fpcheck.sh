#!/bin/sh
# Builds Velmora twice, with R's default flags and with -O3 -march=native, and
# checks that a fixed problem gives the same bits in both builds and on every
# path of the core that the machine runs (weights, predictions and validation
# histories). A third build with
# -ffp-contract=fast shows what the check guards against: on hardware with
# fused multiply-add it gives other bits.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() {  # name, extra CXXFLAGS
  mkdir -p "$work/lib-$1" "$work/src-$1"
  (cd "$top" && tar --exclude=.git --exclude=check --exclude=./bench/data -cf - .) | (cd "$work/src-$1" && tar -xf -)
  printf 'CXX17FLAGS += %s\nCXXFLAGS += %s\n' "$2" "$2" > "$work/Makevars-$1"
  R_MAKEVARS_USER="$work/Makevars-$1" R CMD INSTALL --preclean --no-test-load \
    -l "$work/lib-$1" "$work/src-$1/VelmoraDesign" > "$work/install-$1.log" 2>&1 ||
    { cat "$work/install-$1.log"; exit 1; }
  R_MAKEVARS_USER="$work/Makevars-$1" R CMD INSTALL --preclean --no-test-load \
    -l "$work/lib-$1" "$work/src-$1" > "$work/install-$1.log" 2>&1 ||
    { cat "$work/install-$1.log"; exit 1; }
  R_LIBS="$work/lib-$1" Rscript "$top/tools/fpcheck-run.R" "$work/out-$1.rds"
}

build default ""
build native "-O3 -march=native"
build fused "-O3 -march=native -ffp-contract=fast"

Rscript -e '
a <- readRDS(commandArgs(TRUE)[1]); b <- readRDS(commandArgs(TRUE)[2])
f <- readRDS(commandArgs(TRUE)[3])
# every path of every build against the scalar path of the default build
ref <- a[["scalar"]]
same <- TRUE
for (build in c("default", "-O3 -march=native")) {
  runs <- if (build == "default") a else b
  for (path in names(runs)) {
    ok <- identical(runs[[path]], ref)
    same <- same && ok
    cat(sprintf("%s, %s path vs default, scalar path: %s\n", build, path,
                if (ok) "identical" else "DIFFERENT"))
  }
}
for (path in names(f)) {
  cat(sprintf("-ffp-contract=fast, %s path: %s\n", path,
              if (identical(f[[path]], ref)) "identical (no FMA here)"
              else "different (fused multiply-add changes the bits)"))
}
if (!same) quit(status = 1)
' "$work/out-default.rds" "$work/out-native.rds" "$work/out-fused.rds"
