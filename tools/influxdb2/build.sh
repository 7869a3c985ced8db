#!/usr/bin/env bash
# Builds InfluxDB 2.x (influxd, without its web UI) for the tests, once per
# version, from the Go module proxy and the Rust package registry. Needs Go
# (found by scripts/go.sh), cargo (rustup's stable toolchain: the query
# engine's Rust library pins an old toolchain that cannot be installed here),
# a C compiler and pkg-config's wrapper from the same module set.
#
#   tools/influxdb2/build.sh            # prints the path of the binary
#
# The binary is kept outside the checkout, keyed by its version
# (${XDG_CACHE_HOME:-$HOME/.cache}/status/influxd-<version>), so every clone
# and worktree on a machine shares one build; it is built only when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
go="$here/../../scripts/go.sh"
version=v2.8.0
cache=${STATUS_INFLUXD2_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/status}
out=$cache/influxd-$version
if [ -x "$out" ]; then echo "$out"; exit 0; fi

mkdir -p "$cache"
# One build at a time per machine; whoever waits finds the binary afterwards.
exec 9>"$cache/influxd-$version.lock"
flock 9
if [ -x "$out" ]; then echo "$out"; exit 0; fi

export PATH="$HOME/.cargo/bin:$PATH"
export RUSTUP_TOOLCHAIN=${RUSTUP_TOOLCHAIN:-stable}
# rustup installs the toolchain when it is missing; without rustup the cargo
# on the PATH must be recent enough.
if command -v rustup >/dev/null && ! rustup run "$RUSTUP_TOOLCHAIN" cargo --version >/dev/null 2>&1; then
  echo "influxd $version: installing the $RUSTUP_TOOLCHAIN Rust toolchain" >&2
  rustup toolchain install "$RUSTUP_TOOLCHAIN" --profile minimal >&2
fi
command -v cargo >/dev/null || { echo "influxd: cargo not found (install Rust with rustup)" >&2; exit 127; }
export CGO_ENABLED=1 GOFLAGS=-buildvcs=false

work=$cache/influxd-$version.build
rm -rf "$work"
mkdir -p "$work"
log=$work/build.log
step() { echo "influxd $version: $*" >&2; }
fail() {
  echo "influxd $version: $1 failed; the last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}

step "fetching the module"
dir=$(cd "$work" && "$go" mod download -json "github.com/influxdata/influxdb/v2@$version" 2>>"$log" |
  sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p') || fail "fetching"
[ -n "$dir" ] || fail "fetching"
# A writable copy: the pkg-config wrapper reads go.mod with a parser that
# refuses the "toolchain" line.
cp -r "$dir" "$work/src"
chmod -R u+w "$work/src"
sed -i '/^toolchain /d' "$work/src/go.mod"

# The query engine's Rust library, patched in a copy of its module that the
# build uses in place of the original: it denies every warning of its own
# sources, and a newer compiler brings new lints. The copy's path ends in
# module@version, which is where the wrapper reads the version from.
step "preparing the query engine's library"
flux_version=$(sed -n 's/^[[:space:]]*github.com\/influxdata\/flux \(v[^ ]*\)$/\1/p' "$work/src/go.mod")
[ -n "$flux_version" ] || fail "finding the query engine's version"
flux_dir=$(cd "$work/src" && "$go" mod download -json "github.com/influxdata/flux@$flux_version" 2>>"$log" |
  sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p') || fail "fetching the query engine"
[ -n "$flux_dir" ] || fail "fetching the query engine"
flux=$work/github.com/influxdata/flux@$flux_version
mkdir -p "$(dirname "$flux")"
cp -r "$flux_dir" "$flux"
chmod -R u+w "$flux"
sed -i '/^#!\[cfg_attr(feature = "strict", deny(warnings/d' "$flux/libflux/flux-core/src/lib.rs" "$flux/libflux/flux/src/lib.rs"
(cd "$work/src" && "$go" mod edit -replace "github.com/influxdata/flux=$flux") >>"$log" 2>&1 || fail "pointing at the copy"

cd "$work/src"
step "building the pkg-config wrapper"
"$go" build -o "$work/pkg-config" github.com/influxdata/pkg-config >>"$log" 2>&1 || fail "the pkg-config wrapper"
export PKG_CONFIG=$work/pkg-config
step "building influxd (the query engine's Rust library first; a few minutes)"
"$go" build -trimpath -tags sqlite_foreign_keys,sqlite_json,flux_nosqlite \
  -ldflags "-X main.version=${version#v}" -o "$work/influxd" ./cmd/influxd >>"$log" 2>&1 || fail "influxd"
mv "$work/influxd" "$out"
cd "$cache"
rm -rf "$work"
step "built $out"
echo "$out"
