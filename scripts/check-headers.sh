#!/usr/bin/env bash
# Fails when a package's public header does not compile on its own, or when
# the headers of a C library (the store's and the cache's drivers, the AMQP
# client, OpenSSL, libcurl, zlib, libsystemd) can be reached from outside
# src/service: through a public header of any package, or by an include in
# src/app. Those libraries belong to the packages under src/service that wrap
# them, in their sources and private headers.
#
#   scripts/check-headers.sh [BUILD_DIR]   # default build/, configured by cmake
#
# The public headers are the ones cmake links under BUILD_DIR/include/ at
# configure time (cmake/StatusModule.cmake); each is compiled alone, seeing
# only those trees, so a public header that needs a private one fails too.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -d "$build/include" ] || { echo "check-headers: no $build/include (configure with cmake first)" >&2; exit 1; }
cxx=${CXX:-g++}
# The libraries' header paths under the system's include folders.
c_libs='^/usr/(local/)?include/([a-z0-9_]+-linux-gnu/)?((libmongoc-1\.0|libbson-1\.0|mongoc|bson|hiredis|rabbitmq-c|openssl|curl|systemd)/|(amqp[a-z_]*|zlib)\.h$)'
# Their types, as a public header would name them.
c_types='SSL|SSL_CTX|ssl_st|ssl_ctx_st|X509|EVP_[A-Z_]+|redis[A-Z][A-Za-z]*|mongoc_[a-z_]+|bson_[a-z_]+|amqp_[a-z_]+|CURL[A-Z]*|z_stream|sd_[a-z_]+'

roots=()
for d in "$build"/include/*/; do roots+=("-I$d"); done
# A link left from a header since moved or removed points nowhere and is skipped.
mapfile -t headers < <(cd "$build/include" && find . -name '*.h' -xtype f | sed 's|^\./[^/]*/||' | sort -u)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One header: compiles a file that includes only it and lists every file the
# compiler opened (-H) in $work/<n>.h-list; a failure leaves $work/<n>.failed.
check_one() {
  local n=$1 h=$2
  printf '#include "%s"\n' "$h" >"$work/$n.cpp"
  if ! "$cxx" -std=c++23 -fsyntax-only -H -Wall -Wextra -Wpedantic -Wno-missing-field-initializers \
      -D_FILE_OFFSET_BITS=64 "${roots[@]}" "$work/$n.cpp" 2>"$work/$n.out"; then
    { echo "check-headers: $h does not compile alone:"; grep -v '^\.' "$work/$n.out" | head -20; } >"$work/$n.failed"
  fi
  sed -n 's/^\.\+ //p' "$work/$n.out" >"$work/$n.h-list"
}
export -f check_one
export work cxx
export roots_joined="${roots[*]}"
# Each job rebuilds the -I list from the joined text (the paths hold no spaces).
printf '%s\n' "${headers[@]}" | nl -w1 -s' ' |
  xargs -P "${CHECK_HEADERS_JOBS:-4}" -L1 bash -c 'read -ra roots <<<"$roots_joined"; check_one "$0" "$1"'

fail=0
for f in "$work"/*.failed; do
  [ -e "$f" ] || break
  cat "$f" >&2
  fail=1
done
n=0
for h in "${headers[@]}"; do
  n=$((n + 1))
  reached=$(grep -E "$c_libs" "$work/$n.h-list" || true)
  if [ -n "$reached" ]; then
    echo "check-headers: the public header $h reaches a C library:" >&2
    sed 's/^/  /' <<<"$reached" >&2
    fail=1
  fi
done
# Nor does a public header name a library's type itself (a forward
# declaration reaches no header but still shows the type); comments and
# includes aside.
for h in "${headers[@]}"; do
  named=$(find "$build"/include/*/"$h" -xtype f -print -quit | xargs sed 's|//.*||; s|^\s*#\s*include.*||' | grep -nwE "$c_types" || true)
  if [ -n "$named" ]; then
    echo "check-headers: the public header $h names a C library's type:" >&2
    sed 's/^/  /' <<<"$named" >&2
    fail=1
  fi
done
# The service's own code (src/app) includes no C library header itself.
direct=$(grep -rnE '^\s*#\s*include\s*<(mongoc|bson|hiredis|amqp|rabbitmq-c|openssl|curl|zlib|systemd)[/._a-z-]*>' src/app || true)
if [ -n "$direct" ]; then
  echo "check-headers: src/app includes a C library header:" >&2
  sed 's/^/  /' <<<"$direct" >&2
  fail=1
fi
((fail == 0)) || exit 1
echo "check-headers: ${#headers[@]} public headers compile alone and reach no C library"
