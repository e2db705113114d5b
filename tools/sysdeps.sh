#!/bin/sh
# Installs Debian packages for missing commands, given as command:package
# pairs (only as root with apt-get; otherwise says what is missing).
for pair in "$@"; do
  cmd=${pair%%:*}
  pkg=${pair#*:}
  command -v "$cmd" >/dev/null 2>&1 && continue
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1; apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null 2>&1; } ||
      echo "could not install $pkg (for $cmd)" >&2
  else
    echo "$cmd is missing: install the Debian package $pkg" >&2
  fi
done
