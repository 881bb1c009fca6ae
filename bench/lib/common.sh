# Helpers shared by the benchmark scripts (sourced, not run).

# A throw-away CA and a server certificate for localhost / 127.0.0.1 in $1:
# ca.pem, server.pem, server.key.
bench_make_pki() {
  local dir=$1
  (
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout ca.key -out ca.pem -days 2 -subj /CN=caldrix-bench-ca \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -out server.pem -days 2 -extfile server.ext 2>/dev/null
  )
}

# A port on 127.0.0.1 that is free at this moment.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for something to listen on 127.0.0.1:$1.
bench_wait_port() {
  local i
  for ((i = 0; i < 200; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# Waits up to 10 s for file $1 to hold a first line, and prints it.
bench_first_line() {
  local i
  for ((i = 0; i < 200; i++)); do
    if [ -s "$1" ] && IFS= read -r line <"$1"; then
      printf '%s\n' "$line"
      return 0
    fi
    sleep 0.05
  done
  echo "no output in $1" >&2
  return 1
}

# Ends the processes this script started (by pid): SIGTERM, then waits.
bench_stop() {
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}
