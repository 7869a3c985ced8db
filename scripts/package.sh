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
#                                      install), Type=notify with a watchdog,
#                                      Restart=on-failure, journal
#   /usr/share/man/man1/status.1.gz    the manual page: help2man from
#                                      `status --help` and `--version`, with
#                                      the sections of packaging/status.h2m
#   /usr/share/doc/status/copyright    packaging/copyright (machine-readable)
#   /usr/share/doc/status/changelog.gz packaging/changelog (a native package)
#   /usr/share/doc/status/README.md and docs/{configuration,operations,architecture}.md
#   /usr/share/doc/status/status.rules.yml      Prometheus alert rules (and
#                                               status.rules.test.yml, their
#                                               promtool tests)
#   /usr/share/doc/status/status.dashboard.json a Grafana dashboard
# and its dependencies are those of the binary's shared libraries
# (dpkg-shlibdeps) plus adduser. The maintainer is the one of the latest
# changelog entry, whose version must be the one the binary reports.
#
# The binary is built in STATUS_BUILD_DIR (default build/) unless
# STATUS_BINARY names one already built. The last line printed is the path of
# the package. Before that the script checks the package itself: the files
# above are in it (dpkg-deb -c), the sample is its only conffile (dpkg-deb -I),
# `systemd-analyze verify` passes on the unit without a word of warning, and
# lintian finds neither an error nor a warning.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/dist}
log() { echo "package: $*" >&2; }
die() { log "$*"; exit 1; }

for tool in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog systemd-analyze help2man lintian gzip; do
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

changelog=$repo/packaging/changelog
logged=$(dpkg-parsechangelog -l "$changelog" -S Version) || die "packaging/changelog does not parse"
[ "$logged" = "$version" ] ||
  die "the binary is version $version, the latest entry of packaging/changelog $logged: add an entry"
maintainer=$(dpkg-parsechangelog -l "$changelog" -S Maintainer)
# Dates in the package (the manual page, file times) are the changelog's.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/status-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
install -d "$root/DEBIAN" "$root/usr/bin" "$root/etc/status" "$root/lib/systemd/system" "$root/usr/share/doc/status" \
  "$root/usr/share/man/man1"
install -m 0755 "$binary" "$root/usr/bin/status"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/status"
install -m 0644 "$repo/configs/config.toml" "$root/etc/status/config.toml"
install -m 0644 "$repo/packaging/status.service" "$root/lib/systemd/system/status.service"
install -m 0644 "$repo/README.md" "$root/usr/share/doc/status/README.md"
# The README links the reference documents as docs/*.md: keep them beside it.
install -d "$root/usr/share/doc/status/docs"
install -m 0644 "$repo"/docs/configuration.md "$repo"/docs/operations.md "$repo"/docs/architecture.md \
  "$root/usr/share/doc/status/docs/"
install -m 0644 "$repo/packaging/copyright" "$root/usr/share/doc/status/copyright"
install -m 0644 "$repo/packaging/status.rules.yml" "$repo/packaging/status.rules.test.yml" \
  "$repo/packaging/status.dashboard.json" "$root/usr/share/doc/status/"
gzip -9nc "$changelog" >"$root/usr/share/doc/status/changelog.gz"
help2man --locale=C.UTF-8 --no-info --section=1 --name="asset status and running-time service" \
  --include="$repo/packaging/status.h2m" --output="$work/status.1" "$binary" ||
  die "help2man failed on $binary"
gzip -9nc "$work/status.1" >"$root/usr/share/man/man1/status.1.gz"
chmod 0644 "$root/usr/share/doc/status/changelog.gz" "$root/usr/share/man/man1/status.1.gz"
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

# Checksums of every file but the conffile (dpkg keeps those itself).
(cd "$root" && find usr lib -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: status
Version: $version
Architecture: $arch
Maintainer: $maintainer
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
for f in ./usr/bin/status ./etc/status/config.toml ./lib/systemd/system/status.service \
  ./usr/share/man/man1/status.1.gz ./usr/share/doc/status/copyright ./usr/share/doc/status/changelog.gz \
  ./usr/share/doc/status/status.rules.yml ./usr/share/doc/status/status.rules.test.yml \
  ./usr/share/doc/status/status.dashboard.json; do
  grep -q " $f\$" <<<"$contents" || die "$deb lacks $f"
done
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/status$' <<<"$contents" || die "/usr/bin/status is not root-owned 0755"
[ "$(dpkg-deb -f "$deb" Package)" = status ] || die "wrong package name"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
[ "$conffiles" = /etc/status/config.toml ] || die "conffiles is \"$conffiles\""
info=$(dpkg-deb -I "$deb")
grep -q ' postinst' <<<"$info" || die "no postinst"

# The copyright file names exactly the libraries the binary links itself
# (glibc's and the compiler's own aside).
named=$(sed -n '/links libraries of Debian 12 (/,/dependencies)/p' "$repo/packaging/copyright" |
  grep -o 'lib[a-z0-9+_-]*' | grep -vx 'libraries' | LC_ALL=C sort -u)
linked=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sed 's/\.so.*//; s/-[0-9.]*$//' |
  grep -vxE 'libc|libm|libgcc_s' | LC_ALL=C sort -u)
[ "$named" = "$linked" ] || die "packaging/copyright names the libraries
$named
but the binary links
$linked"

# The unit is verified as installed: the package's files in a scratch root
# beside the system targets the unit refers to.
vroot=$work/verify
mkdir -p "$vroot"
dpkg-deb -x "$deb" "$vroot"
for target in sysinit.target basic.target multi-user.target network-online.target shutdown.target \
  sockets.target paths.target timers.target slices.target local-fs.target; do
  if [ -e "/lib/systemd/system/$target" ]; then cp "/lib/systemd/system/$target" "$vroot/lib/systemd/system/"; fi
done
# Documentation=man:status(1) resolves to the packaged page.
verify=$(MANPATH="$vroot/usr/share/man" systemd-analyze verify --root="$vroot" /lib/systemd/system/status.service 2>&1) ||
  die "systemd-analyze verify failed: $verify"
[ -z "$verify" ] || die "systemd-analyze verify warned: $verify"
unit=$vroot/lib/systemd/system/status.service
for line in "ExecStart=/usr/bin/status -c /etc/status/config.toml" "User=status" "Restart=on-failure" \
  "StandardOutput=journal" "Type=notify"; do
  grep -qxF "$line" "$unit" || die "the unit lacks $line"
done
grep -qxF "ExecStartPre=/usr/bin/status check -c /etc/status/config.toml" "$unit" ||
  die "the unit does not check the configuration before it starts"
# The sandbox: an exposure of at most 2.0 ("OK"), with /proc/stat still
# readable for the process metrics (no ProcSubset=pid).
security=$(systemd-analyze security --offline=true --threshold=20 --root="$vroot" /lib/systemd/system/status.service 2>&1) ||
  die "systemd-analyze security rates the unit above 2.0:
$security"
exposure=$(sed -n 's/.*Overall exposure level for status.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  die "the unit's exposure is \"$exposure\", not 2.0 or lower"
! grep -q '^ProcSubset=pid' "$unit" || die "ProcSubset=pid hides /proc/stat from the process metrics"
log "unit exposure $exposure"
# The watchdog must allow the longest legitimate flush tick (60 s) and more.
watchdog=$(sed -n 's/^WatchdogSec=//p' "$unit")
[[ "$watchdog" =~ ^[0-9]+$ ]] && [ "$watchdog" -gt 60 ] || die "the unit's WatchdogSec is \"$watchdog\", not above 60 seconds"

# The manual page shows the options of --help, its texts as the program
# writes them (not turned into "?" on the way), and man reads it without a
# complaint.
page=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$vroot/usr/share/man/man1/status.1.gz" 2>"$work/man.log") ||
  die "man cannot read the manual page: $(cat "$work/man.log")"
[ ! -s "$work/man.log" ] || die "man warned about the manual page: $(cat "$work/man.log")"
for want in "--conf" "--help" "--version" "./configs/config.toml" "配置文件(.json,.yaml,.toml)" "Kelvra状态服务" \
  "EXIT STATUS" "SIGNALS" "status check"; do
  grep -qF -- "$want" <<<"$page" || die "the manual page lacks $want"
done

# Debian's own checks of the package: no error, no warning. (Run as root,
# lintian also remarks on that; the remark is not about the package.)
lint=$(lintian --fail-on error,warning --display-level ">=warning" "$deb" 2>"$work/lintian.log") ||
  die "lintian found problems:
$lint
$(cat "$work/lintian.log")"
said=$(grep -vxF 'running with root privileges is not recommended!' "$work/lintian.log" || true)
[ -z "$lint$said" ] || die "lintian found problems:
$lint
$said"

log "built and checked $deb"
echo "$deb"
