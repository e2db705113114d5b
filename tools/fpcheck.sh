#!/bin/sh
# Builds Velmora twice, with R's default flags and with -O3 -march=native, and
# checks that a fixed problem gives the same bits in both builds (weights,
# predictions and validation histories). A third build with
# -ffp-contract=fast shows what the check guards against: on hardware with
# fused multiply-add it gives other bits.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() {  # name, extra CXXFLAGS
  mkdir -p "$work/lib-$1" "$work/src-$1"
  (cd "$top" && tar --exclude=.git --exclude=check -cf - .) | (cd "$work/src-$1" && tar -xf -)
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
same <- identical(a, b)
cat("default vs -O3 -march=native:", if (same) "identical" else "DIFFERENT", "\n")
cat("default vs -ffp-contract=fast:", if (identical(a, f)) "identical (no FMA on this machine)" else "different (fused multiply-add changes the bits)", "\n")
if (!same) quit(status = 1)
' "$work/out-default.rds" "$work/out-native.rds" "$work/out-fused.rds"
