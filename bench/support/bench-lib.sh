# Shared pieces of the script benches (bench/wado, stow, ups, ups_rs, frames,
# qido), sourced by them: a private PostgreSQL with fsync and synchronous
# commit on, as in production; this server on a database of its own; Orthanc
# with its DICOMweb and PostgreSQL index plugins on the same private server as
# the reference; median timing. Needs root (PostgreSQL runs as postgres).
#
# After bench_init: ROOT, BUILD, WORK, PG_PORT; cleanup runs on exit.

PG_BIN="/usr/lib/postgresql/15/bin"
SERVER_PID=""
ORTHANC_STARTED=""

BENCH_SUPPORT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
free_port() { /usr/bin/python3 "$BENCH_SUPPORT/free_port.py"; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() { for _ in $(seq 1 600); do port_open "$1" && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; return 1; }
as_postgres() { runuser -u postgres -- "$@"; }
psql_pacs() { PGOPTIONS="-c client_min_messages=warning" psql -X -q -w -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U postgres "$@"; }

bench_cleanup() {
  bench_stop_server
  [ -n "$ORTHANC_STARTED" ] && DIR="$WORK" PACS_TEST_ORTHANC=1 bash "$ROOT/scripts/test-services.d/orthanc.sh" stop || true
  as_postgres "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -m fast stop >/dev/null 2>&1 || true
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$WORK"
}

# bench_init NAME: the work folder and the private PostgreSQL.
bench_init() {
  ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  BUILD="${PACS_BUILD_DIR:-$ROOT/build}"
  WORK="$(mktemp -d "/tmp/$1.XXXXXX")"
  chmod 755 "$WORK"
  PG_PORT="$(free_port)"
  trap bench_cleanup EXIT
  echo "$1: private PostgreSQL on $PG_PORT (fsync on)"
  mkdir -p "$WORK/pg"; chown postgres:postgres "$WORK/pg"
  as_postgres "$PG_BIN/initdb" -D "$WORK/pg/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  as_postgres "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -l "$WORK/pg/log" -w \
    -o "-p $PG_PORT -k $WORK/pg -c listen_addresses=127.0.0.1 -c fsync=on -c synchronous_commit=on" start >/dev/null
}

# bench_start_server NAME [extra ini lines]: this server on a fresh database
# and storage folder of that name; sets WADO_PORT, STORE_PORT, UPS_PORT,
# SERVER_DIR, SERVER_DB; the UPS service runs when BENCH_UPS=true. Clients from
# 127.0.0.1: STORESCU (store), CURL (DICOMweb), UPSSCU (UPS, every right).
bench_start_server() {
  local name="$1" extra="${2:-}"
  bench_stop_server
  SERVER_DIR="$WORK/$name"; SERVER_DB="$name"
  rm -rf "$SERVER_DIR"; mkdir -p "$SERVER_DIR/storage" "$SERVER_DIR/logs"
  psql_pacs -d postgres -c "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name"
  psql_pacs -d "$name" -f "$ROOT/database/schema/postgresql.sql" >/dev/null
  psql_pacs -d "$name" \
    -c "INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) VALUES ('$SERVER_DIR/storage', 1, 100000000)" \
    -c "INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) VALUES ('STORESCU', 'bench', '127.0.0.1', 0, 4, 1)" \
    -c "INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) VALUES ('CURL', 'bench', '127.0.0.1', 0, 7, 2)" \
    -c "INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) VALUES ('UPSSCU', 'bench', '127.0.0.1', 0, 15, 1)"
  WADO_PORT="$(free_port)"; STORE_PORT="$(free_port)"; UPS_PORT="$(free_port)"
  cat > "$SERVER_DIR/server.ini" <<INI
[database]
driver=QPSQL
address=127.0.0.1
port=$PG_PORT
name=$name
user=postgres
pass=postgres
max_connections_number=20

[web_admin]
login=admin
password=admin
session_timeout=600

[compression]
level=0
compress_after=0

[autoremove]
store_days=0

[storage]
dcm_temporary_folder=$SERVER_DIR/tmp

[logger]
files_path=$SERVER_DIR/logs
level=INFO

[http_server]
port=$(free_port)

[wado]
study_web_service\\enabled=true
study_web_service\\port=$WADO_PORT

[dicom]
ae_title=PACS_BENCH
tls\\certs_path=$SERVER_DIR/certs
store_service\\unsecure\\enabled=true
store_service\\unsecure\\port=$STORE_PORT
mwl_service\\unsecure\\enabled=false
ups_service\\unsecure\\enabled=${BENCH_UPS:-false}
ups_service\\unsecure\\port=$UPS_PORT
$extra
INI
  PACS_RUNTIME_DIR="$SERVER_DIR/run" "$BUILD/app/pacs-server" -c "$SERVER_DIR/server.ini" >"$SERVER_DIR/out.log" 2>&1 &
  SERVER_PID=$!
  wait_port "$WADO_PORT"; wait_port "$STORE_PORT"
  [ "${BENCH_UPS:-false}" != true ] || wait_port "$UPS_PORT"
}

bench_stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}

# bench_start_orthanc DATABASE: Orthanc with its DICOMweb and PostgreSQL
# index plugins on the private server; sets ORTHANC_HTTP, ORTHANC_DICOM.
bench_start_orthanc() {
  psql_pacs -d postgres -c "CREATE DATABASE $1"
  ORTHANC_HTTP="$(free_port)"; ORTHANC_DICOM="$(free_port)"
  ORTHANC_STARTED=1
  DIR="$WORK" PACS_TEST_ORTHANC=1 PACS_TEST_ORTHANC_HTTP_PORT="$ORTHANC_HTTP" PACS_TEST_ORTHANC_DICOM_PORT="$ORTHANC_DICOM" \
    PACS_ORTHANC_PG_PORT="$PG_PORT" PACS_ORTHANC_PG_DATABASE="$1" bash "$ROOT/scripts/test-services.d/orthanc.sh" start
}

# bench_store_parallel PORT CALLED_AE FILES [JOBS]: the files of a folder, or
# those a list file names (one path a line), stored over JOBS associations at
# once (4 by default), each storescu on its own share of the files,
# TCP_NODELAY set; JPEG 2000 lossless proposed beside the uncompressed
# syntaxes so that such objects travel as they are. Fails when any storescu
# failed. Needs WORK (a folder for the shares).
bench_store_parallel() {
  local port="$1" called="$2" files="$3" jobs="${4:-4}" lists pids=() failed=0
  lists="$(mktemp -d "$WORK/store-lists.XXXXXX")"
  if [ -d "$files" ]; then find "$files" -type f | sort > "$lists/all"; else cp "$files" "$lists/all"; fi
  split -n "r/$jobs" -d "$lists/all" "$lists/share."
  for share in "$lists"/share.*; do
    [ -s "$share" ] || continue
    TCP_NODELAY=1 xargs -a "$share" storescu -aet STORESCU -aec "$called" -xs -xv 127.0.0.1 "$port" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  rm -rf "$lists"
  [ "$failed" = 0 ] || { echo "storing $files into $called failed" >&2; return 1; }
}

# bench_store_in_both FOLDER [JOBS]: the folder stored into this server and
# into Orthanc at the same time, JOBS associations into each.
bench_store_in_both() {
  local ours theirs failed=0
  bench_store_parallel "$STORE_PORT" PACS_BENCH "$1" "${2:-4}" & ours=$!
  bench_store_parallel "$ORTHANC_DICOM" ORTHANC "$1" "${2:-4}" & theirs=$!
  wait "$ours" || failed=1
  wait "$theirs" || failed=1
  return "$failed"
}

# bench_count_studies: the studies this server and Orthanc hold, "ours theirs".
bench_count_studies() {
  local ours theirs
  ours="$(psql_pacs -d "$SERVER_DB" -At -c "SELECT COUNT(*) FROM DICOM_STUDIES")"
  theirs="$(curl -sf "http://127.0.0.1:$ORTHANC_HTTP/statistics" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["CountStudies"])')"
  echo "$ours $theirs"
}

# Wall time in seconds of a command.
wall_time() {
  local start end
  start="$(date +%s.%N)"; "$@" >/dev/null; end="$(date +%s.%N)"
  echo "$end - $start" | bc -l
}

# Median wall time of RUNS runs of a command, after one warm-up run.
median_time() {
  "$@" >/dev/null
  local times=()
  for _ in $(seq 1 "$RUNS"); do times+=("$(wall_time "$@")"); done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

ratio() { echo "scale=2; $1 / $2" | bc -l; }
