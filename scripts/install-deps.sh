#!/usr/bin/env bash
# Installs every Debian package listed in scripts/packages/*.txt.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

. "$here/lib/packages.sh"
install_package_lists "$here"/packages/*.txt

# Go builds the local document store (tools/ferretdb). Without one, Go comes
# from Debian: bookworm-backports carries golang-1.23 (and 1.22); the
# backports source is added when it is missing. That Go is older than the one
# tools/ferretdb/go.mod asks for: build.sh runs it with GOTOOLCHAIN=auto, so
# the go command fetches the wanted toolchain through the Go module proxy.
# Debian's Go lands in /usr/lib/go-1.2x/bin, off the PATH; scripts/go.sh
# finds it there.
if ! "$here/go.sh" version >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "install-deps: cannot tell the Debian release from /etc/os-release" >&2; exit 1; }
  if ! grep -rqsE "^[^#]*${codename}-backports|^Suites:.*${codename}-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "install-deps: adding the ${codename}-backports source" >&2
    printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: %s-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$codename" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/status-backports.sources >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  installed=""
  for pkg in golang-1.23-go golang-1.22-go; do
    if apt-cache show "$pkg" >/dev/null 2>&1; then
      echo "install-deps: installing $pkg from ${codename}-backports" >&2
      "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -t "${codename}-backports" "$pkg" >&2
      installed=$pkg
      break
    fi
  done
  [ -n "$installed" ] || { echo "install-deps: neither golang-1.23-go nor golang-1.22-go is available" >&2; exit 1; }
  "$here/go.sh" version >&2 || { echo "install-deps: $installed installed, but no go command found" >&2; exit 1; }
fi
