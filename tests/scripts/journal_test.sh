#!/usr/bin/env bash
# The journal's priorities, read back from a real systemd-journald: the
# binary runs under systemd-cat (its standard output and error are one
# stream of the journal, and JOURNAL_STREAM names it, as systemd does for
# StandardOutput=journal), and journalctl -p filters its lines by level.
#
#   tests/scripts/journal_test.sh /path/to/status
#
# The journal is the test's own: a journald in a user and mount namespace of
# its own, over empty /run, /var/log and /etc/systemd; nothing of the
# machine's journal is touched, and no privilege is needed.
set -euo pipefail
binary=$(readlink -f "$1")
if [ -z "${STATUS_JOURNAL_NS:-}" ]; then
  exec env STATUS_JOURNAL_NS=1 unshare --user --map-root-user --mount --propagation private "$0" "$binary"
fi
fail() { echo "journal_test: $*" >&2; exit 1; }

work=$(mktemp -d)
for dir in /run /var/log /etc/systemd; do mount -t tmpfs tmpfs "$dir"; done
mkdir -p /run/systemd/journal /run/log/journal
/lib/systemd/systemd-journald &
journald=$!
trap 'kill $journald 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -S /run/systemd/journal/stdout ] && break; sleep 0.05; done
[ -S /run/systemd/journal/stdout ] || fail "journald did not start"

# Runs the binary with `$@` as systemd would: one journal stream for both
# outputs, named by JOURNAL_STREAM (unless NAMED=0).
run() {
  local tag=$1
  shift
  systemd-cat -t "$tag" sh -c 'if [ "$NAMED" = 1 ]; then JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); export JOURNAL_STREAM; fi; exec "$@"' \
    sh "$binary" "$@" || true
}
# The lines of `tag` at `priority` or more urgent, their text only.
lines() { journalctl -D /run/log/journal -t "$1" -p "$2" -o cat; }
# PRIORITY of each line of `tag`, with the line.
priorities() {
  journalctl -D /run/log/journal -t "$1" -o json |
    python3 -c 'import json,sys; [print(j["PRIORITY"], j["MESSAGE"]) for j in map(json.loads, sys.stdin)]'
}

good='TYMModelID = "m"
[Mongo]
Addr = "mongodb://127.0.0.1:1/"
[Redis]
Addrs = ["127.0.0.1:1"]
[MQTT]
Host = "127.0.0.1"
Port = 1883
[TSDB.Influx]
Addr = "http://127.0.0.1:1"
'
printf '%s[Log]\nLevel = 4\nOutput = "stdout"\n' "$good" >"$work/info.toml"
printf '%s' "$good" >"$work/unset.toml"
printf 'Prot = 1\n[MQTT]\nPort = 70000\n' >"$work/bad.toml"

# A failed start at level 4: the start line at info, the cause at error.
NAMED=1 run start4 -c "$work/info.toml"
# A failed start with the level unset: only the cause, still at error.
NAMED=1 run start0 -c "$work/unset.toml"
# status check under the unit's ExecStartPre=: errors and warnings.
NAMED=1 run check check -c "$work/bad.toml"
# Without JOURNAL_STREAM: lines as they were (no prefix), all at the
# stream's default priority.
NAMED=0 run plain -c "$work/info.toml"
sleep 0.5
journalctl -D /run/log/journal --sync 2>/dev/null || true

cause="Redis客户端Ping错误: dial tcp 127.0.0.1:1"
for tag in start4 start0; do
  err=$(lines "$tag" err)
  [ "$(grep -c . <<<"$err")" = 1 ] && grep -qF "level=error msg=\"$cause" <<<"$err" ||
    fail "$tag: journalctl -p err shows, instead of the one cause:
$err
all:
$(priorities "$tag")"
done
info=$(lines start4 info)
grep -qF '服务启动' <<<"$info" || fail "start4: no start line at info:
$(priorities start4)"
priorities start4 | grep -q '^6 time=.*服务启动' || fail "start4: the start line is not priority 6"
[ -z "$(lines start4 warning | grep -F 服务启动 || true)" ] || fail "start4: the start line passes -p warning"

check_err=$(lines check err)
grep -qxF 'error: MQTT.Port: 70000 is outside 1-65535' <<<"$check_err" || fail "check: -p err shows:
$check_err"
grep -qF 'warning:' <<<"$check_err" && fail "check: a warning passes -p err"
lines check warning | grep -q '^warning: prot: ' || fail "check: no warning at -p warning:
$(priorities check)"

plain=$(priorities plain)
grep -q '^6 time=.*level=error msg="'"$cause" <<<"$plain" ||
  fail "without JOURNAL_STREAM the error line is not written as it was:
$plain"
grep -q '^[0-7] <[0-7]>' <<<"$plain" && fail "a prefix without the journal"
echo "journal_test: priorities read back from journald"
