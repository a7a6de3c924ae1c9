# A ClickHouse server of the caller's own: Debian's clickhouse-server on loopback, as an
# unprivileged user, with its configuration and data in $CH (a folder under $WORK), on free
# ports. Source it after lib.sh; it sets CH, PORT and PASSWORD (user "vantrel") and the
# functions start_server, stop_server, query and insert_rows. The caller stops the server in its EXIT trap.
SERVER=/usr/sbin/clickhouse-server
if [[ ! -x $SERVER ]]; then
  echo "SKIP: clickhouse-server is not installed (scripts/deps.sh installs it)"
  exit 77
fi

CH=$WORK/clickhouse
mkdir -p "$CH/data" "$CH/tmp" "$CH/user_files" "$CH/format_schemas"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TCP_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
HASH=$(printf '%s' "$PASSWORD" | sha256sum | cut -d' ' -f1)
cat >"$CH/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$CH/server.log</log><errorlog>$CH/server.err.log</errorlog></logger>
  <http_port>$PORT</http_port>
  <tcp_port>$TCP_PORT</tcp_port>
  <listen_host>127.0.0.1</listen_host>
  <path>$CH/data/</path>
  <tmp_path>$CH/tmp/</tmp_path>
  <user_files_path>$CH/user_files/</user_files_path>
  <format_schema_path>$CH/format_schemas/</format_schema_path>
  <users_config>$CH/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>67108864</mark_cache_size>
  <uncompressed_cache_size>67108864</uncompressed_cache_size>
  <mlock_executable>false</mlock_executable>
</yandex>
XML
cat >"$CH/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>2000000000</max_memory_usage></default></profiles>
  <users>
    <vantrel>
      <password_sha256_hex>$HASH</password_sha256_hex>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </vantrel>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>
    <result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time>
  </interval></default></quotas>
</yandex>
XML

# The server never runs as root: as the package's own user when there is one, else nobody.
AS=()
if [[ $(id -u) -eq 0 ]]; then
  user=clickhouse
  id "$user" >/dev/null 2>&1 || user=nobody
  chown -R "$user" "$CH"
  chmod 755 "$WORK"
  AS=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
fi
CH_PID=
start_server() {
  "${AS[@]}" "$SERVER" --config-file="$CH/config.xml" >"$CH/stdout.log" 2>&1 &
  CH_PID=$!
  for _ in $(seq 1 120); do
    curl -sf "http://127.0.0.1:$PORT/ping" >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  echo "clickhouse-server did not start:" >&2
  tail -n 20 "$CH/stdout.log" "$CH/server.err.log" >&2 || true
  exit 1
}
stop_server() {
  [[ -n $CH_PID ]] || return 0
  kill "$CH_PID" 2>/dev/null || true
  for _ in $(seq 1 80); do kill -0 "$CH_PID" 2>/dev/null || break; sleep 0.25; done
  kill -9 "$CH_PID" 2>/dev/null || true
  wait "$CH_PID" 2>/dev/null || true
  CH_PID=
}
# query SQL: the server's answer, read with curl.
query() {
  curl -sS -u "vantrel:$PASSWORD" "http://127.0.0.1:$PORT/" --data-binary "$1"
}
# insert_rows TABLE [DATABASE]: the TabSeparated rows on standard input, into TABLE, as they
# are (a client that writes its own bytes).
insert_rows() {
  curl -sS -u "vantrel:$PASSWORD" --data-binary @- \
    "http://127.0.0.1:$PORT/?database=${2:-default}&query=INSERT%20INTO%20$1%20FORMAT%20TabSeparated"
}
