# Sourced by the DICOMweb benches: this server with its index on a private
# PostgreSQL (fsync and synchronous commit on, as in production) and Orthanc
# with its DICOMweb and PostgreSQL index plugins on the same database server.
# Needs ROOT, BUILD and WORK set; sets PG_PORT, WADO_PORT, STORE_PORT,
# ORTHANC_HTTP, ORTHANC_DICOM; stops everything on exit.
PG_BIN="/usr/lib/postgresql/15/bin"
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() { for _ in $(seq 1 600); do port_open "$1" && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; return 1; }
as_postgres() { runuser -u postgres -- "$@"; }
psql_pacs() { psql -X -q -w -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U postgres "$@"; }

SERVER_PID=""
bench_cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  DIR="$WORK" PACS_TEST_ORTHANC=1 bash "$ROOT/scripts/test-services.d/orthanc.sh" stop || true
  as_postgres "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -m fast stop >/dev/null 2>&1 || true
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$WORK"
}

# The private PostgreSQL with the databases "pacs" (schema installed) and "orthanc".
start_database() {
  PG_PORT="$(free_port)"
  mkdir -p "$WORK/pg"; chown postgres:postgres "$WORK/pg"
  as_postgres "$PG_BIN/initdb" -D "$WORK/pg/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  as_postgres "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -l "$WORK/pg/log" -w \
    -o "-p $PG_PORT -k $WORK/pg -c listen_addresses=127.0.0.1 -c fsync=on -c synchronous_commit=on" start >/dev/null
  psql_pacs -d postgres -c "CREATE DATABASE pacs" -c "CREATE DATABASE orthanc"
  psql_pacs -d pacs -f "$ROOT/database/schema/postgresql.sql" >/dev/null
}

# pacs-server on the private database; STORESCU may store, CURL may read.
start_server() {
  mkdir -p "$WORK/server/storage" "$WORK/server/logs"
  WADO_PORT="$(free_port)"; STORE_PORT="$(free_port)"
  psql_pacs -d pacs \
    -c "INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) VALUES ('$WORK/server/storage', 1, 100000000)" \
    -c "INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) VALUES ('STORESCU', 'bench', '127.0.0.1', 0, 4, 1)" \
    -c "INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) VALUES ('CURL', 'bench', '127.0.0.1', 0, 7, 2)"
  cat > "$WORK/server/server.ini" <<INI
[database]
driver=QPSQL
address=127.0.0.1
port=$PG_PORT
name=pacs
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
dcm_temporary_folder=$WORK/server/tmp

[logger]
files_path=$WORK/server/logs
level=INFO

[http_server]
port=$(free_port)

[wado]
study_web_service\\enabled=true
study_web_service\\port=$WADO_PORT

[dicom]
ae_title=PACS_BENCH
tls\\certs_path=$WORK/server/certs
store_service\\unsecure\\enabled=true
store_service\\unsecure\\port=$STORE_PORT
mwl_service\\unsecure\\enabled=false
ups_service\\unsecure\\enabled=false
INI
  PACS_RUNTIME_DIR="$WORK/server/run" "$BUILD/app/pacs-server" -c "$WORK/server/server.ini" >"$WORK/server/out.log" 2>&1 &
  SERVER_PID=$!
  wait_port "$WADO_PORT"; wait_port "$STORE_PORT"
}

start_orthanc() {
  ORTHANC_HTTP="$(free_port)"; ORTHANC_DICOM="$(free_port)"
  DIR="$WORK" PACS_TEST_ORTHANC=1 PACS_TEST_ORTHANC_HTTP_PORT="$ORTHANC_HTTP" PACS_TEST_ORTHANC_DICOM_PORT="$ORTHANC_DICOM" \
    PACS_ORTHANC_PG_PORT="$PG_PORT" PACS_ORTHANC_PG_DATABASE=orthanc bash "$ROOT/scripts/test-services.d/orthanc.sh" start
}

# Stores a folder of files in both.
store_in_both() {
  storescu -aet STORESCU -aec PACS_BENCH +sd -xs -xv 127.0.0.1 "$STORE_PORT" "$1"
  storescu -aet STORESCU -aec ORTHANC +sd -xs -xv 127.0.0.1 "$ORTHANC_DICOM" "$1"
}
