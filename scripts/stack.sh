#!/usr/bin/env bash
# The local server stack: Mosquitto (twice: one with a large queue per
# connection, one with Debian's default limits), Redis (single server and a
# three-master cluster, each also over TLS with ACL users), the
# MongoDB-wire-compatible store (on PostgreSQL, and a second one over TLS),
# InfluxDB 1.x, InfluxDB 2.x and RabbitMQ, all on 127.0.0.1, on free ports,
# with their data in a temporary folder.
#
#   eval "$(scripts/stack.sh start)"   # starts everything, prints export lines
#   scripts/stack.sh stop              # stops what start started (by process id)
#   scripts/stack.sh env               # prints the export lines again
#
# STATUS_STACK_DIR names the folder that holds the state (default: .stack in
# the repository). Progress goes to standard error; only the export lines go
# to standard output.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
state=${STATUS_STACK_DIR:-$repo/.stack}
log() { echo "stack: $*" >&2; }
die() { log "$*"; exit 1; }
. "$repo/scripts/lib/testca.sh"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# A free port for a cluster node: its bus port (10000 higher) must be free
# too, so the node's port is at most 55535.
free_cluster_port() {
  python3 -c '
import random, socket
for _ in range(1000):
    p = random.randint(20000, 55535)
    socks = []
    try:
        for q in (p, p + 10000):
            s = socket.socket(); s.bind(("127.0.0.1", q)); socks.append(s)
    except OSError:
        continue
    finally:
        for s in socks: s.close()
    print(p); break
else:
    raise SystemExit("no free port pair for a cluster node")
'
}

# wait_port PORT NAME PID: waits until something listens on PORT.
wait_port() {
  local port=$1 name=$2 pid=$3
  for _ in $(seq 1 300); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || die "$name exited during start-up; see $state/$name.log"
    sleep 0.1
  done
  die "$name did not listen on port $port within 30 s; see $state/$name.log"
}

# spawn NAME CMD...: starts a server in the background and records its pid.
spawn() {
  local name=$1; shift
  setsid "$@" >"$state/$name.log" 2>&1 < /dev/null &
  local pid=$!
  echo "$pid" >>"$state/pids"
  echo "$pid"
}

# start_postgres DATA: starts PostgreSQL (scratch settings: no fsync) on a
# free loopback port with its files in DATA/postgres and prints the URL the
# document store connects with. The server refuses to run as root, so root
# runs it as the unprivileged user "postgres" that Debian's package creates.
start_postgres() {
  local data=$1 dir=$1/postgres port bin as=()
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -x "$bin/postgres" ] || die "PostgreSQL is not installed (scripts/install-deps.sh)"
  port=$(free_port)
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    id -u postgres >/dev/null 2>&1 || die "no user postgres to run PostgreSQL as"
    chmod 711 "$data"
    chown postgres: "$dir"
    as=(setpriv --reuid=postgres --regid=postgres --init-groups --inh-caps=-all)
    "${as[@]}" test -w "$dir" || die "user postgres cannot reach $dir; set TMPDIR to a folder every user can enter"
  fi
  chmod 700 "$dir"
  "${as[@]}" "$bin/initdb" -D "$dir/data" -U status --auth=trust -E UTF8 --locale=C --no-sync \
    >"$state/postgres-init.log" 2>&1 || die "initdb failed; see $state/postgres-init.log"
  local pid; pid=$(spawn postgres "${as[@]}" "$bin/postgres" -D "$dir/data" -p "$port" \
    -c listen_addresses=127.0.0.1 -c unix_socket_directories="$dir" -c max_connections=250 \
    -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c shared_buffers=64MB)
  wait_port "$port" postgres "$pid"
  local ok=""
  for _ in $(seq 1 100); do
    if "$bin/pg_isready" -q -h 127.0.0.1 -p "$port"; then ok=1; break; fi
    sleep 0.1
  done
  [ -n "$ok" ] || die "PostgreSQL did not accept connections; see $state/postgres.log"
  "$bin/createdb" -h 127.0.0.1 -p "$port" -U status ferretdb >>"$state/postgres-init.log" 2>&1 ||
    die "creating the database failed; see $state/postgres-init.log"
  # The store's bulk update holds one pooled connection per operation of a
  # command: the pool must be larger than the largest command.
  echo "postgres://status@127.0.0.1:$port/ferretdb?pool_max_conns=200"
}

# rabbitmq_node DIR: starts a RabbitMQ node with everything in DIR and
# prints its AMQP port; its pids go to DIR/pids (see kill_pids).
#
# The node has its own name, free loopback ports and its own epmd
# (ERL_EPMD_PORT), with its data, logs and Erlang cookie in DIR, so a system
# broker (5672, epmd 4369) is neither used nor disturbed. Started as root, the
# server runs as the rabbitmq user, which must own DIR. The broker's beam
# process does not stay in the starting process group and epmd would outlive
# it, so both are recorded by their pids.
rabbitmq_node() {
  local dir=$1 amqp dist epmd pid
  amqp=$(free_port); dist=$(free_port); epmd=$(free_port)
  mkdir -p "$dir/mnesia" "$dir/log" "$dir/plugins"
  : >"$dir/pids"
  echo "listeners.tcp.default = 127.0.0.1:$amqp" >"$dir/rabbitmq.conf"
  echo "[]." >"$dir/enabled_plugins"
  local as_rabbit=()
  if [ "$(id -u)" = 0 ]; then
    chmod 755 "$(dirname "$dir")"
    chown -R rabbitmq:rabbitmq "$dir"
    as_rabbit=(runuser -u rabbitmq --)
  fi
  ERL_EPMD_ADDRESS=127.0.0.1 setsid epmd -port "$epmd" >"$dir/epmd.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >>"$dir/pids"
  wait_port "$epmd" epmd "$pid"
  HOME="$dir" ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT="$epmd" \
    RABBITMQ_NODENAME="status$amqp@localhost" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT="$amqp" RABBITMQ_DIST_PORT="$dist" \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}" \
    RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" \
    RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" \
    RABBITMQ_FEATURE_FLAGS_FILE="$dir/feature_flags" RABBITMQ_PLUGINS_EXPAND_DIR="$dir/plugins" \
    RABBITMQ_PID_FILE="$dir/beam.pid" \
    setsid "${as_rabbit[@]}" /usr/lib/rabbitmq/bin/rabbitmq-server >"$dir/rabbitmq.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >>"$dir/pids"
  # It answers AMQP about 5 s after start (more on a busy machine).
  local up=""
  for _ in $(seq 1 1200); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$amqp") 2>/dev/null; then up=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$dir/beam.pid" ] && echo "$(cat "$dir/beam.pid")" >>"$dir/pids"
  if [ -z "$up" ]; then
    kill_pids "$dir/pids"
    die "rabbitmq did not answer on port $amqp; see $dir/rabbitmq.log and $dir/log"
  fi
  echo "$amqp"
}

# kill_pids FILE: ends the processes (and their groups) listed in FILE.
kill_pids() {
  [ -f "$1" ] || return 0
  local pids; pids=$(cat "$1")
  for pid in $pids; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 100); do
    local alive=""
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for pid in $pids; do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true; done
  rm -f "$1"
}

start() {
  if [ -f "$state/env" ] && running; then
    log "already running ($state)"
    cat "$state/env"
    return
  fi
  stop_quiet
  mkdir -p "$state"
  : >"$state/pids"
  local data; data=$(mktemp -d "${TMPDIR:-/tmp}/status-stack.XXXXXX")
  echo "$data" >"$state/data"

  "$repo/tools/ferretdb/build.sh" || die "building the document store failed"

  # Test certificates for the TLS listeners (scripts/lib/testca.sh): the CA,
  # a server certificate for localhost/127.0.0.1, one that expired, one for
  # another host name, and a client certificate.
  local tls=$data/tls
  testca_init "$tls" || die "making the test CA failed"
  testca_issue "$tls" server server || die "making the server certificate failed"
  testca_issue "$tls" expired server -1 || die "making the expired certificate failed"
  testca_issue "$tls" wrong-name server 30 DNS:wrong.example || die "making the mismatched certificate failed"
  testca_issue "$tls" client client || die "making the client certificate failed"

  # Mosquitto: anonymous access, loopback only.
  local mqtt; mqtt=$(free_port)
  mkdir -p "$data/mosquitto"
  cat >"$data/mosquitto/mosquitto.conf" <<CONF
listener $mqtt 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 100000
CONF
  local pid; pid=$(spawn mosquitto mosquitto -c "$data/mosquitto/mosquitto.conf")
  wait_port "$mqtt" mosquitto "$pid"

  # A second Mosquitto with Debian's default limits: it keeps at most 1000
  # messages queued for a connection (QoS 0 included) and drops the rest, so
  # a subscriber that falls behind during a burst loses messages there. The
  # burst tests and benchmarks run against it.
  local mqtt_default; mqtt_default=$(free_port)
  mkdir -p "$data/mosquitto-default"
  cat >"$data/mosquitto-default/mosquitto.conf" <<CONF
listener $mqtt_default 127.0.0.1
allow_anonymous true
persistence false
CONF
  pid=$(spawn mosquitto-default mosquitto -c "$data/mosquitto-default/mosquitto.conf")
  wait_port "$mqtt_default" mosquitto-default "$pid"

  # A third Mosquitto with TLS listeners on the test certificates: one
  # serving server.pem (localhost, 127.0.0.1), one that also requires a
  # client certificate signed by the test CA, and one each serving the
  # expired and the mismatched certificate. It keeps running as the user
  # that started the stack (the key files are readable by that user only).
  # A plain listener on the same broker lets the benchmarks publish once to
  # subscribers over TLS and over plain TCP alike.
  local mqtt_tls mqtt_tls_client mqtt_tls_expired mqtt_tls_wrong_name mqtt_tls_plain
  mqtt_tls=$(free_port); mqtt_tls_client=$(free_port); mqtt_tls_plain=$(free_port)
  mqtt_tls_expired=$(free_port); mqtt_tls_wrong_name=$(free_port)
  mkdir -p "$data/mosquitto-tls"
  {
    echo "user $(id -un)"
    echo "per_listener_settings true"
    echo "persistence false"
    echo "max_queued_messages 100000"
    local spec port cert
    for spec in "$mqtt_tls:server" "$mqtt_tls_client:server:client" "$mqtt_tls_expired:expired" \
      "$mqtt_tls_wrong_name:wrong-name"; do
      port=${spec%%:*}; cert=${spec#*:}; cert=${cert%%:*}
      echo "listener $port 127.0.0.1"
      echo "allow_anonymous true"
      echo "cafile $tls/ca.pem"
      echo "certfile $tls/$cert.pem"
      echo "keyfile $tls/$cert.key"
      case "$spec" in *:client) echo "require_certificate true" ;; esac
    done
    echo "listener $mqtt_tls_plain 127.0.0.1"
    echo "allow_anonymous true"
  } >"$data/mosquitto-tls/mosquitto.conf"
  pid=$(spawn mosquitto-tls mosquitto -c "$data/mosquitto-tls/mosquitto.conf")
  for port in "$mqtt_tls" "$mqtt_tls_client" "$mqtt_tls_expired" "$mqtt_tls_wrong_name" "$mqtt_tls_plain"; do
    wait_port "$port" mosquitto-tls "$pid"
  done

  # Redis, single server.
  local redis; redis=$(free_port)
  mkdir -p "$data/redis"
  pid=$(spawn redis redis-server --port "$redis" --bind 127.0.0.1 --save "" --appendonly no --dir "$data/redis")
  wait_port "$redis" redis "$pid"

  # Redis Cluster of three masters.
  local nodes=()
  for i in 1 2 3; do
    local p; p=$(free_cluster_port)
    mkdir -p "$data/cluster$i"
    pid=$(spawn "cluster$i" redis-server --port "$p" --bind 127.0.0.1 --save "" --appendonly no \
      --dir "$data/cluster$i" --cluster-enabled yes --cluster-config-file "$data/cluster$i/nodes.conf" \
      --cluster-node-timeout 5000)
    wait_port "$p" "cluster$i" "$pid"
    nodes+=("127.0.0.1:$p")
  done
  redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 --cluster-yes >"$state/cluster-create.log" 2>&1 ||
    die "creating the Redis cluster failed; see $state/cluster-create.log"
  local ok=""
  for _ in $(seq 1 100); do
    if redis-cli -h 127.0.0.1 -p "${nodes[0]##*:}" cluster info 2>/dev/null | grep -q 'cluster_state:ok'; then ok=1; break; fi
    sleep 0.1
  done
  [ -n "$ok" ] || die "the Redis cluster did not reach state ok"

  # Redis over TLS (the test CA's server certificate; a client certificate is
  # accepted, not required; the cluster's nodes show each other the client
  # certificate on their bus), a single server and a three-master cluster whose
  # nodes speak TLS to each other too. Both have two ACL users besides the
  # default one: "status" with the commands the service runs, and
  # "status-ro" that may only PING and read. Their passwords are test values.
  local tls_common="tls-cert-file $tls/server.pem
tls-key-file $tls/server.key
tls-client-cert-file $tls/client.pem
tls-client-key-file $tls/client.key
tls-ca-cert-file $tls/ca.pem
tls-auth-clients optional
save \"\"
appendonly no
user status on >status-pass ~* -@all +ping +auth +hello +get +set +setnx +del +exists +hget +hset +hsetnx +hmset +hmget +hgetall +hdel +eval +evalsha +multi +exec +discard +asking +cluster|slots
user status-ro on >status-ro-pass ~* -@all +ping +auth +hello +get +hget +hgetall +hmget +exists +cluster|slots"
  local redis_tls; redis_tls=$(free_port)
  mkdir -p "$data/redis-tls"
  printf 'port 0\ntls-port %s\nbind 127.0.0.1\ndir %s\n%s\n' "$redis_tls" "$data/redis-tls" "$tls_common" \
    >"$data/redis-tls/redis.conf"
  pid=$(spawn redis-tls redis-server "$data/redis-tls/redis.conf")
  wait_port "$redis_tls" redis-tls "$pid"
  local tls_cli=(redis-cli --tls --cacert "$tls/ca.pem" --cert "$tls/client.pem" --key "$tls/client.key")
  local tls_nodes=()
  for i in 1 2 3; do
    local p; p=$(free_cluster_port)
    mkdir -p "$data/cluster-tls$i"
    printf 'port 0\ntls-port %s\nbind 127.0.0.1\ndir %s\ncluster-enabled yes\ncluster-config-file %s\ncluster-node-timeout 5000\ntls-cluster yes\ntls-replication yes\n%s\n' \
      "$p" "$data/cluster-tls$i" "$data/cluster-tls$i/nodes.conf" "$tls_common" >"$data/cluster-tls$i/redis.conf"
    pid=$(spawn "cluster-tls$i" redis-server "$data/cluster-tls$i/redis.conf")
    wait_port "$p" "cluster-tls$i" "$pid"
    tls_nodes+=("127.0.0.1:$p")
  done
  "${tls_cli[@]}" --cluster create "${tls_nodes[@]}" --cluster-replicas 0 --cluster-yes \
    >"$state/cluster-tls-create.log" 2>&1 || die "creating the Redis TLS cluster failed; see $state/cluster-tls-create.log"
  ok=""
  for _ in $(seq 1 100); do
    if "${tls_cli[@]}" -h 127.0.0.1 -p "${tls_nodes[0]##*:}" cluster info 2>/dev/null | grep -q 'cluster_state:ok'; then ok=1; break; fi
    sleep 0.1
  done
  [ -n "$ok" ] || die "the Redis TLS cluster did not reach state ok"

  # Document store (MongoDB wire protocol), on PostgreSQL by default or on
  # SQLite files with STATUS_STACK_STORE=sqlite.
  local mongo store; mongo=$(free_port)
  case "${STATUS_STACK_STORE:-postgresql}" in
    postgresql) store=$(start_postgres "$data") ;;
    sqlite) mkdir -p "$data/ferretdb"; store=$data/ferretdb ;;
    *) die "STATUS_STACK_STORE must be postgresql or sqlite" ;;
  esac
  pid=$(DO_NOT_TRACK=1 spawn ferretdb "$repo/tools/ferretdb/ferretdb" "127.0.0.1:$mongo" "$store")
  wait_port "$mongo" ferretdb "$pid"
  local mongo_pid=$pid

  # A second store for TLS, on SQLite files of its own (tests that restart
  # the first one copy its command line): a TLS port with the test CA's
  # server certificate that requires a client certificate of the test CA,
  # and a plain port nothing uses. MongoDB URIs take the client's
  # certificate and key as one file.
  local mongo_tls mongo_tls_plain; mongo_tls=$(free_port); mongo_tls_plain=$(free_port)
  cat "$tls/client.pem" "$tls/client.key" >"$tls/client-key.pem"
  chmod 600 "$tls/client-key.pem"
  mkdir -p "$data/ferretdb-tls"
  pid=$(DO_NOT_TRACK=1 spawn ferretdb-tls "$repo/tools/ferretdb/ferretdb" \
    -tls "127.0.0.1:$mongo_tls" -tls-cert "$tls/server.pem" -tls-key "$tls/server.key" -tls-ca "$tls/ca.pem" \
    "127.0.0.1:$mongo_tls_plain" "$data/ferretdb-tls")
  wait_port "$mongo_tls" ferretdb-tls "$pid"

  # InfluxDB 1.x with HTTP and UDP listeners.
  local influx influx_rpc influx_udp
  influx=$(free_port); influx_rpc=$(free_port); influx_udp=$(free_port)
  mkdir -p "$data/influxdb"
  cat >"$data/influxdb/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$influx_rpc"
[meta]
  dir = "$data/influxdb/meta"
[data]
  dir = "$data/influxdb/data"
  wal-dir = "$data/influxdb/wal"
  query-log-enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:$influx"
  auth-enabled = false
  log-enabled = false
[[udp]]
  enabled = true
  bind-address = "127.0.0.1:$influx_udp"
  database = "udp"
  batch-size = 100
  batch-timeout = "50ms"
[monitor]
  store-enabled = false
CONF
  pid=$(spawn influxdb influxd run -config "$data/influxdb/influxdb.conf")
  wait_port "$influx" influxdb "$pid"
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$influx/ping" >/dev/null && break
    sleep 0.1
  done

  # InfluxDB 2.x (tools/influxdb2/build.sh builds it once per version into
  # a cache outside the checkout), initialised with a user, an org, a bucket
  # and an operator token, and a DBRP mapping that lets its InfluxQL
  # endpoints answer for the database $influx2_db on that bucket.
  local influxd2 influx2 influx2_org=status influx2_bucket=status influx2_db=status influx2_token
  influxd2=$("$repo/tools/influxdb2/build.sh") || die "building InfluxDB 2.x failed"
  influx2=$(free_port)
  influx2_token=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
  mkdir -p "$data/influxdb2"
  pid=$(INFLUXD_CONFIG_PATH="$data/influxdb2" spawn influxdb2 "$influxd2" --reporting-disabled --ui-disabled \
    --http-bind-address "127.0.0.1:$influx2" --bolt-path "$data/influxdb2/influxd.bolt" \
    --engine-path "$data/influxdb2/engine" --sqlite-path "$data/influxdb2/influxd.sqlite" \
    --log-level error)
  wait_port "$influx2" influxdb2 "$pid"
  local ready=""
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$influx2/health" >/dev/null && { ready=1; break; }
    sleep 0.1
  done
  [ -n "$ready" ] || die "InfluxDB 2.x did not become healthy; see $state/influxdb2.log"
  local setup
  setup=$(curl -sf -X POST "http://127.0.0.1:$influx2/api/v2/setup" -H 'Content-Type: application/json' \
    -d "{\"username\":\"status\",\"password\":\"status-test-password\",\"org\":\"$influx2_org\",\"bucket\":\"$influx2_bucket\",\"token\":\"$influx2_token\"}") ||
    die "setting up InfluxDB 2.x failed"
  local ids
  ids=$(python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["org"]["id"], d["bucket"]["id"])' <<<"$setup") ||
    die "InfluxDB 2.x answered its set-up with: $setup"
  curl -sf -X POST "http://127.0.0.1:$influx2/api/v2/dbrps" -H "Authorization: Token $influx2_token" \
    -H 'Content-Type: application/json' \
    -d "{\"orgID\":\"${ids% *}\",\"bucketID\":\"${ids#* }\",\"database\":\"$influx2_db\",\"retention_policy\":\"autogen\",\"default\":true}" \
    >/dev/null || die "mapping the database $influx2_db in InfluxDB 2.x failed"

  # RabbitMQ (see rabbitmq_node); its pids join the stack's.
  local amqp
  amqp=$(rabbitmq_node "$data/rabbitmq")
  cat "$data/rabbitmq/pids" >>"$state/pids"

  local cluster_addrs; cluster_addrs=$(IFS=,; echo "${nodes[*]}")
  local tls_cluster_addrs; tls_cluster_addrs=$(IFS=,; echo "${tls_nodes[*]}")
  cat >"$state/env" <<ENV
export STATUS_STACK_DIR=$state
export STATUS_TEST_MQTT_ADDR=127.0.0.1:$mqtt
export STATUS_TEST_MQTT_DEFAULT_ADDR=127.0.0.1:$mqtt_default
export STATUS_TEST_MQTT_TLS_ADDR=127.0.0.1:$mqtt_tls
export STATUS_TEST_MQTT_TLS_CLIENT_ADDR=127.0.0.1:$mqtt_tls_client
export STATUS_TEST_MQTT_TLS_EXPIRED_ADDR=127.0.0.1:$mqtt_tls_expired
export STATUS_TEST_MQTT_TLS_WRONG_NAME_ADDR=127.0.0.1:$mqtt_tls_wrong_name
export STATUS_TEST_MQTT_TLS_PLAIN_ADDR=127.0.0.1:$mqtt_tls_plain
export STATUS_TEST_REDIS_ADDR=127.0.0.1:$redis
export STATUS_TEST_REDIS_CLUSTER_ADDRS=$cluster_addrs
export STATUS_TEST_REDIS_TLS_ADDR=127.0.0.1:$redis_tls
export STATUS_TEST_REDIS_TLS_CLUSTER_ADDRS=$tls_cluster_addrs
export STATUS_TEST_REDIS_ACL_USER=status:status-pass
export STATUS_TEST_REDIS_ACL_LIMITED_USER=status-ro:status-ro-pass
export STATUS_TEST_MONGO_URI=mongodb://127.0.0.1:$mongo/
export STATUS_TEST_MONGO_PID=$mongo_pid
export STATUS_TEST_MONGO_TLS_ADDR=127.0.0.1:$mongo_tls
export STATUS_TEST_INFLUX_URL=http://127.0.0.1:$influx
export STATUS_TEST_INFLUX_UDP_ADDR=127.0.0.1:$influx_udp
export STATUS_TEST_INFLUX2_URL=http://127.0.0.1:$influx2
export STATUS_TEST_INFLUX2_ORG=$influx2_org
export STATUS_TEST_INFLUX2_BUCKET=$influx2_bucket
export STATUS_TEST_INFLUX2_DB=$influx2_db
export STATUS_TEST_INFLUX2_TOKEN=$influx2_token
export STATUS_TEST_AMQP_ADDR=127.0.0.1:$amqp
export STATUS_TEST_TLS_DIR=$tls
ENV
  log "up: mqtt $mqtt (default limits: $mqtt_default, tls: $mqtt_tls), redis $redis (tls $redis_tls), cluster $cluster_addrs (tls $tls_cluster_addrs), mongo $mongo (tls $mongo_tls), influx $influx (udp $influx_udp), influx2 $influx2, amqp $amqp"
  cat "$state/env"
}

running() {
  [ -f "$state/pids" ] || return 1
  local pid
  while read -r pid; do kill -0 "$pid" 2>/dev/null || return 1; done <"$state/pids"
  return 0
}

stop_quiet() {
  [ -d "$state" ] || return 0
  if [ -f "$state/pids" ]; then
    local pids; pids=$(cat "$state/pids")
    for pid in $pids; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 1 50); do
      local alive=""
      for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
      [ -z "$alive" ] && break
      sleep 0.1
    done
    for pid in $pids; do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true; done
  fi
  if [ -f "$state/data" ]; then
    local data; data=$(cat "$state/data")
    case "$data" in */status-stack.*) rm -rf "$data" ;; esac
  fi
  rm -f "$state/pids" "$state/env" "$state/data"
}

case "${1:-}" in
  start) start ;;
  stop) stop_quiet; log "stopped" ;;
  env) [ -f "$state/env" ] && cat "$state/env" || die "not running" ;;
  status) if running; then log "running"; else log "not running"; exit 1; fi ;;
  # A RabbitMQ node of its own, for tests that stop their broker.
  rabbitmq-node)
    case "${2:-}" in
      start) [ -n "${3:-}" ] || die "usage: $0 rabbitmq-node start|stop DIR"; rabbitmq_node "$3" ;;
      stop) [ -n "${3:-}" ] || die "usage: $0 rabbitmq-node start|stop DIR"; kill_pids "$3/pids" ;;
      *) die "usage: $0 rabbitmq-node start|stop DIR" ;;
    esac ;;
  *) echo "usage: $0 start|stop|env|status|rabbitmq-node" >&2; exit 2 ;;
esac
