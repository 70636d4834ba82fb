#!/usr/bin/env bash
# Requests per second for a small JSON answer with 8 concurrent keep-alive
# clients: our server (bench_http_server) next to nginx serving a static file
# of the same size, measured in the same run with wrk.
#
#   internal/http/bench.sh build/internal/http/bench_http_server [seconds]
set -eu
server_bin=${1:?usage: bench.sh PATH/TO/bench_http_server [seconds]}
secs=${2:-10}
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is missing (apt-get install nginx)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
chmod 755 "$tmp"
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# Our server on a free loopback port; it prints its address and body size.
"$server_bin" 127.0.0.1:0 >"$tmp/server.out" &
server_pid=$!
for _ in $(seq 50); do [ -s "$tmp/server.out" ] && break; sleep 0.1; done
ours=$(sed -n 1p "$tmp/server.out")
size=$(sed -n 2p "$tmp/server.out")
[ -n "$ours" ] || { echo "bench_http_server did not start" >&2; exit 1; }

# nginx with its own configuration, serving a static file of the same size.
mkdir -p "$tmp/www" "$tmp/logs"
printf '{"status":"ok","version":"v0.9.0"}\n' >"$tmp/www/health"
actual=$(wc -c <"$tmp/www/health")
[ "$actual" -eq "$size" ] || { echo "body sizes differ: $actual vs $size" >&2; exit 1; }
nginx_port=$("$server_bin" --free-port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location /health { root $tmp/www; default_type "application/json; charset=utf-8"; }
  }
}
CONF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
  sleep 0.1
done

rps() {
  local out
  out=$(wrk -t4 -c8 -d"${secs}s" "$1")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "errors against $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
echo "body: $size bytes; wrk -t4 -c8 -d${secs}s; $(nproc) cores"
a=$(rps "http://$ours/health")
b=$(rps "http://127.0.0.1:$nginx_port/health")
echo "tavik http: $a requests/s"
echo "nginx:      $b requests/s"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio tavik/nginx: %.2f\n", a / b }'
