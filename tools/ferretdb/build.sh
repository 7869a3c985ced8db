#!/usr/bin/env bash
# Builds the document store used by tests and the local run (needs Go and the
# Go module proxy; go.mod/go.sum pin every module). scripts/go.sh finds Go
# also where Debian installs it, off the PATH, and lets it fetch the
# toolchain go.mod asks for.
#
#   tools/ferretdb/build.sh [OUTPUT]     # default: tools/ferretdb/ferretdb
set -euo pipefail
cd "$(dirname "$0")"
out=${1:-ferretdb}
export CGO_ENABLED=0 DO_NOT_TRACK=1
if [ -x "$out" ] && [ "$out" -nt main.go ] && [ "$out" -nt go.sum ]; then exit 0; fi
../../scripts/go.sh build -trimpath -o "$out" .
