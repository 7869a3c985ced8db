#!/usr/bin/env bash
# Runs the service on a local stack: installs what is needed, builds, starts
# the local servers, puts the demo project's assets in the store, publishes
# demo data messages in the background, and runs `status` in the foreground
# with debug logging, so status changes show in the log within seconds.
# Ctrl+C stops the service; the servers and the publisher stop with it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh

# Compiler cache keyed on paths relative to the checkout, so a fresh clone
# reuses what an earlier build compiled.
export CCACHE_BASEDIR=$repo
cmake -S . -B build -G Ninja >/dev/null
ninja -C build status status-demo-seed

export STATUS_STACK_DIR=${STATUS_STACK_DIR:-$repo/.stack-run}
publisher=""
cleanup() {
  [ -n "$publisher" ] && kill "$publisher" 2>/dev/null || true
  scripts/stack.sh stop
}
trap cleanup EXIT
# A failed start ends the run here (set -e sees the assignment fail).
stack_env=$(scripts/stack.sh start)
eval "$stack_env"

build/tools/demo/status-demo-seed "$STATUS_TEST_MONGO_URI" demo pump-1 pump-2 pump-3

mqtt_host=${STATUS_TEST_MQTT_ADDR%:*}
mqtt_port=${STATUS_TEST_MQTT_ADDR##*:}
influx=$STATUS_TEST_INFLUX_URL
conf="$STATUS_STACK_DIR/config.toml"
sed -e "s|@MONGO@|$STATUS_TEST_MONGO_URI|" -e "s|@REDIS@|$STATUS_TEST_REDIS_ADDR|" \
    -e "s|@MQTT_HOST@|$mqtt_host|" -e "s|@MQTT_PORT@|$mqtt_port|" -e "s|@INFLUX@|$influx|" \
    -e "s|@AMQP_HOST@|${STATUS_TEST_AMQP_ADDR%:*}|" -e "s|@AMQP_PORT@|${STATUS_TEST_AMQP_ADDR##*:}|" \
    configs/local.toml.in >"$conf"

# Demo data: the three pumps flip between running and stopped every 3 seconds.
scripts/demo-publish.sh 1000 3 2>/dev/null &
publisher=$!

echo "status: running with $conf (Ctrl+C stops it)" >&2
build/src/status -c "$conf" || true
