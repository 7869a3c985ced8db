#!/usr/bin/env bash
# Publishes demo data messages for the local run: each asset of the demo
# project alternates between running (status word bit 13 set) and stopped.
#
#   scripts/demo-publish.sh [rounds] [seconds between rounds]
#
# Needs the stack's variables (eval "$(scripts/stack.sh env)").
set -euo pipefail
rounds=${1:-10}
pause=${2:-3}
addr=${STATUS_TEST_MQTT_ADDR:?start the stack first: eval "\$(scripts/stack.sh env)"}
host=${addr%:*}
port=${addr##*:}
project=${STATUS_DEMO_PROJECT:-demo}
assets=(${STATUS_DEMO_ASSETS:-pump-1 pump-2 pump-3})
for ((r = 0; r < rounds; r++)); do
  i=0
  for a in "${assets[@]}"; do
    # Odd rounds flip every other asset, so changes show in the log.
    if (( (r + i) % 2 == 0 )); then word=8192; else word=0; fi
    mosquitto_pub -h "$host" -p "$port" -t "data/$project/$a" \
      -m "{\"modelId\":\"demo-model\",\"fields\":{\"DCSTATUS\":$word,\"IA\":12.5}}"
    echo "data/$project/$a DCSTATUS=$word" >&2
    i=$((i + 1))
  done
  sleep "$pause"
done
