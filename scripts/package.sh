#!/usr/bin/env bash
# Builds the Debian package of the service and checks what it holds.
#
#   scripts/package.sh [OUT_DIR]        # default OUT_DIR: dist/ in the repository
#
# The package (status_<version>_<arch>.deb) holds
#   /usr/bin/status
#   /etc/status/config.toml            the commented sample, a conffile
#   /lib/systemd/system/status.service runs `status -c /etc/status/config.toml`
#                                      as the system user "status" (created on
#                                      install), Restart=on-failure, journal
# and its dependencies are those of the binary's shared libraries
# (dpkg-shlibdeps) plus adduser.
#
# The binary is built in STATUS_BUILD_DIR (default build/) unless
# STATUS_BINARY names one already built. The last line printed is the path of
# the package. Before that the script checks the package itself: the files
# above are in it (dpkg-deb -c), the sample is its only conffile (dpkg-deb -I),
# and `systemd-analyze verify` passes on the unit without a word of warning.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/dist}
log() { echo "package: $*" >&2; }
die() { log "$*"; exit 1; }

for tool in dpkg-deb dpkg-shlibdeps systemd-analyze; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (scripts/install-deps.sh installs it)"
done

build=${STATUS_BUILD_DIR:-$repo/build}
binary=${STATUS_BINARY:-}
if [ -z "$binary" ]; then
  export CCACHE_BASEDIR=$repo
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  ninja -C "$build" status >&2
  binary=$build/src/status
fi
[ -x "$binary" ] || die "no binary at $binary"

# The version the binary reports ("status version v3.0.4"), without the "v".
version=$("$binary" --version | awk '{print $NF}')
version=${version#v}
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || die "unusable version \"$version\" from $binary --version"
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/status-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
install -d "$root/DEBIAN" "$root/usr/bin" "$root/etc/status" "$root/lib/systemd/system" "$root/usr/share/doc/status"
install -m 0755 "$binary" "$root/usr/bin/status"
strip --strip-unneeded "$root/usr/bin/status"
install -m 0644 "$repo/configs/config.toml" "$root/etc/status/config.toml"
install -m 0644 "$repo/packaging/status.service" "$root/lib/systemd/system/status.service"
install -m 0644 "$repo/README.md" "$root/usr/share/doc/status/README.md"
for script in postinst prerm postrm; do
  install -m 0755 "$repo/packaging/$script" "$root/DEBIAN/$script"
done
echo /etc/status/config.toml >"$root/DEBIAN/conffiles"

# Dependencies from the shared libraries the binary links.
mkdir -p "$work/src/debian"
printf 'Source: status\n\nPackage: status\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -e"$root/usr/bin/status" 2>"$work/shlibdeps.log") ||
  die "dpkg-shlibdeps failed: $(cat "$work/shlibdeps.log")"
depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")
[ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies"

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: status
Version: $version
Architecture: $arch
Maintainer: status developers <status@localhost>
Installed-Size: $size
Depends: adduser, $depends
Section: net
Priority: optional
Description: asset status and running-time service
 Headless daemon of the industrial IoT platform: turns live device data from
 the MQTT bus into running states, writes and announces every change once a
 second, finds silent assets every five minutes and publishes each asset's
 running minutes every ten minutes.
CONTROL

mkdir -p "$out"
deb=$(cd "$out" && pwd)/status_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null

# ---- The package checks itself ----
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/status ./etc/status/config.toml ./lib/systemd/system/status.service; do
  grep -q " $f\$" <<<"$contents" || die "$deb lacks $f"
done
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/status$' <<<"$contents" || die "/usr/bin/status is not root-owned 0755"
[ "$(dpkg-deb -f "$deb" Package)" = status ] || die "wrong package name"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
[ "$conffiles" = /etc/status/config.toml ] || die "conffiles is \"$conffiles\""
info=$(dpkg-deb -I "$deb")
grep -q ' postinst' <<<"$info" || die "no postinst"

# The unit is verified as installed: the package's files in a scratch root
# beside the system targets the unit refers to.
vroot=$work/verify
mkdir -p "$vroot"
dpkg-deb -x "$deb" "$vroot"
for target in sysinit.target basic.target multi-user.target network-online.target shutdown.target \
  sockets.target paths.target timers.target slices.target local-fs.target; do
  if [ -e "/lib/systemd/system/$target" ]; then cp "/lib/systemd/system/$target" "$vroot/lib/systemd/system/"; fi
done
verify=$(systemd-analyze verify --root="$vroot" /lib/systemd/system/status.service 2>&1) ||
  die "systemd-analyze verify failed: $verify"
[ -z "$verify" ] || die "systemd-analyze verify warned: $verify"
unit=$vroot/lib/systemd/system/status.service
for line in "ExecStart=/usr/bin/status -c /etc/status/config.toml" "User=status" "Restart=on-failure" \
  "StandardOutput=journal"; do
  grep -qxF "$line" "$unit" || die "the unit lacks $line"
done

log "built and checked $deb"
echo "$deb"
