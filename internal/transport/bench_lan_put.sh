#!/usr/bin/env bash
# Throughput of 16 MiB PUT bodies over the LAN transport on loopback, next to a
# bare TLS 1.3 copy and a plain TCP copy (both in bench_lan_put) and an
# `openssl s_server`/`s_client` transfer of the same total, in one run.
#   internal/transport/bench_lan_put.sh [BUILD_DIR=build] [ROUNDS=20]
# Not part of CI. The machine is shared: compare the ratios, not the figures.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-20}"
bench="$build/internal/transport/bench_lan_put"
if [[ ! -x "$bench" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target bench_lan_put >/dev/null
fi

"$bench" "$rounds" 16

# openssl s_server / s_client: the same number of bytes, TLS 1.3, Ed25519 certificates.
tmp="$(mktemp -d)"
trap 'kill "${srv:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ed25519 -nodes -subj /CN=bench -days 1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
port=$(( 20000 + RANDOM % 20000 ))
# s_server quits at the end of its standard input: give it one that stays open.
mkfifo "$tmp/stdin"
exec 4<>"$tmp/stdin"
openssl s_server -quiet -tls1_3 -naccept 1 -accept "127.0.0.1:$port" \
  -cert "$tmp/cert.pem" -key "$tmp/key.pem" -Verify 1 <&4 2>"$tmp/server.log" | wc -c >"$tmp/count" &
srv=$!
for _ in $(seq 50); do
  ss -ltn "sport = :$port" | grep -q LISTEN && break
  sleep 0.1
done
bytes=$(( rounds * 16 * 1024 * 1024 ))
start=$(date +%s.%N)
head -c "$bytes" /dev/zero | openssl s_client -quiet -no_ign_eof -tls1_3 -connect "127.0.0.1:$port" \
  -cert "$tmp/cert.pem" -key "$tmp/key.pem" >/dev/null 2>"$tmp/client.log" || true
wait "$srv" 2>/dev/null || true
end=$(date +%s.%N)
got=$(cat "$tmp/count")
[[ "$got" == "$bytes" ]] || { echo "openssl transfer incomplete: $got of $bytes bytes"; cat "$tmp/client.log" "$tmp/server.log"; exit 1; }
awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "openssl s_client->s_server %9.1f MB/s (start-up, handshake and pipes included)\n", b / 1e6 / (e - s) }'
