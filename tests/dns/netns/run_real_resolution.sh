#!/usr/bin/env bash
# Runs the real-resolution test program inside a network namespace of its
# own, against a DNS server on the namespace's loopback: dnsmasq with the
# test records, plus responders that answer SERVFAIL (for one domain the
# server forwards to it) and REFUSED.
# Nothing leaves the namespace: it has no interface but loopback.
# Usage: run_real_resolution.sh TEST_PROGRAM
# The program finds the server's query log in QUENLARIS_DNS_LOG.
# Exits 77 (skipped) where a namespace cannot be made.
set -euo pipefail

readonly kSkip=77
program=$1
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIPPED: $*"
  exit "$kSkip"
}

[ "$(id -u)" -eq 0 ] || skip "creating a network namespace needs root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
command -v dnsmasq >/dev/null || skip "dnsmasq is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"

# Unique per run, so parallel builds do not collide.
ns="quenlaris-dns-$$-${RANDOM}"
workdir=$(mktemp -d)
pids=()
ns_made=0

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "$ns_made" -eq 1 ]; then
    ip netns delete "$ns" 2>/dev/null || true
  fi
  rm -rf "/etc/netns/$ns" "$workdir"
}
trap cleanup EXIT
# A signal ends the script through exit, so the EXIT trap cleans up.
trap 'exit 143' TERM INT HUP

if ! ip netns add "$ns" 2>"$workdir/netns.err"; then
  skip "cannot create a network namespace: $(cat "$workdir/netns.err")"
fi
ns_made=1
ip -n "$ns" link set lo up

# ip netns exec mounts these over /etc for the programs it starts.
mkdir -p "/etc/netns/$ns"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:2\n' >"/etc/netns/$ns/resolv.conf"
printf '127.0.0.1 localhost\n' >"/etc/netns/$ns/hosts"
printf 'hosts: files dns\n' >"/etc/netns/$ns/nsswitch.conf"

cat >"$workdir/dnsmasq.conf" <<CONF
port=53
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
# Several A records keep the order they are written in.
no-round-robin
# Every name not below is answered NXDOMAIN, never forwarded.
local=/#/
host-record=one.test,203.0.113.10
host-record=ab.test,203.0.113.21
host-record=ab.test,203.0.113.22
host-record=ba.test,203.0.113.22
host-record=ba.test,203.0.113.21
cname=alias.test,one.test
# Names the cache tests count queries for, kept 300 s by a caching client.
local-ttl=300
log-queries
host-record=cached.test,203.0.113.30
host-record=burst.test,203.0.113.31
host-record=fresh.test,203.0.113.32
host-record=v6only.test,2001:db8::1
server=/servfail.test/127.0.0.1#5300
CONF
# A record too big for the resolver's first buffer (600 addresses, answered
# over TCP): the lookup must grow the buffer and still give the first.
for third in 111 112 113; do
  for fourth in $(seq 0 199); do
    echo "host-record=many.test,203.0.$third.$fourth"
  done
done >>"$workdir/dnsmasq.conf"

ip netns exec "$ns" python3 "$here/../../testing/dns_responder.py" 127.0.0.1 5300 rcode 2 &
pids+=($!)
# A server that refuses everything (RCODE 5), for failover to the next one.
ip netns exec "$ns" python3 "$here/../../testing/dns_responder.py" 127.0.0.1 5301 rcode 5 &
pids+=($!)
ip netns exec "$ns" dnsmasq --keep-in-foreground --pid-file= \
  --conf-file="$workdir/dnsmasq.conf" --log-facility="$workdir/dnsmasq.log" &
pids+=($!)

# Wait until both servers listen (at most 10 s).
ready=0
for _ in $(seq 100); do
  listening=$(ip netns exec "$ns" ss -Hlun 2>/dev/null || true)
  if grep -q '127.0.0.1:53 ' <<<"$listening" && grep -q '127.0.0.1:5300 ' <<<"$listening" &&
    grep -q '127.0.0.1:5301 ' <<<"$listening"; then
    ready=1
    break
  fi
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { cat "$workdir/dnsmasq.log" 2>/dev/null; echo "a test server died"; exit 1; }
  done
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then
  cat "$workdir/dnsmasq.log" 2>/dev/null || true
  echo "the test servers did not start listening"
  exit 1
fi

status=0
QUENLARIS_DNS_NETNS="$ns" QUENLARIS_DNS_LOG="$workdir/dnsmasq.log" \
  ip netns exec "$ns" "$program" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- dnsmasq log ---"
  cat "$workdir/dnsmasq.log" 2>/dev/null || true
fi
exit "$status"
