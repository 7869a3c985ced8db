#!/usr/bin/env bash
# Runs the go command: the one on the PATH, else the newest Debian Go
# (/usr/lib/go-1.2x/bin, where the golang-1.2x-go packages put it).
# GOTOOLCHAIN=auto lets it fetch the toolchain that a
# go.mod asks for through the Go module proxy, which Debian's own setting
# (GOTOOLCHAIN=local in its go.env) would refuse.
set -euo pipefail
go=$(command -v go 2>/dev/null || true)
if [ -z "$go" ]; then
  for candidate in $(ls -d /usr/lib/go-1.*/bin/go 2>/dev/null | sort -rV); do
    if [ -x "$candidate" ]; then go=$candidate; break; fi
  done
fi
[ -n "$go" ] || { echo "go: no Go found (scripts/install-deps.sh installs it)" >&2; exit 127; }
export GOTOOLCHAIN=auto
exec "$go" "$@"
