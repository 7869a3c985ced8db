#!/usr/bin/env bash
# Builds the document store used by tests and the local run (needs Go and the
# Go module proxy; go.mod/go.sum pin every module).
set -euo pipefail
cd "$(dirname "$0")"
export CGO_ENABLED=0 DO_NOT_TRACK=1
if [ -x ferretdb ] && [ ferretdb -nt main.go ] && [ ferretdb -nt go.sum ]; then exit 0; fi
go build -trimpath -o ferretdb .
