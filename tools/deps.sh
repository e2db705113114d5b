#!/bin/sh
# Installs the R packages named on the command line that R cannot load yet:
# first from Debian's r-cran-* packages (when run as root with apt-get), then
# whatever is still missing from the repositories configured in R.
set -e
missing() {
  Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])' "$@"
}
todo=$(missing "$@")
[ -z "$todo" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  debs=""
  for p in $todo; do debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null 2>&1 || true
  # Install one by one so that a name Debian lacks does not stop the rest.
  for d in $debs; do apt-get install -y -qq --no-install-recommends "$d" >/dev/null 2>&1 || true; done
fi
todo=$(missing "$@")
[ -z "$todo" ] && exit 0
echo "installing from CRAN: $todo"
Rscript -e 'install.packages(commandArgs(TRUE), Ncpus = 2L)' $todo
todo=$(missing "$@")
if [ -n "$todo" ]; then
  echo "could not install: $todo" >&2
  exit 1
fi
