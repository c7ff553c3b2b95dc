#!/usr/bin/env python3
"""Runs the C interface's many-names lookup tests against name servers of
the test's own on 127.0.0.1: dnsmasq with numbered records (and "not found"
for every other name) and a responder that never answers.

Usage: lookup_many_test.py CAPI_TEST_BINARY
Exits 77 (skipped) where dnsmasq is missing.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESPONDER = os.path.join(HERE, "..", "testing", "dns_responder.py")
NAMES = 10000


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def answers(port, name):
    """Whether the server on PORT answers a query for NAME."""
    query = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
             + b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
             + b"\x00\x00\x01\x00\x01")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(0.2)
        sock.sendto(query, ("127.0.0.1", port))
        try:
            return sock.recv(512)[:2] == b"\x12\x34"
        except OSError:
            return False


def main():
    binary = sys.argv[1]
    dnsmasq = shutil.which("dnsmasq") or (
        "/usr/sbin/dnsmasq" if os.path.exists("/usr/sbin/dnsmasq") else None)
    if dnsmasq is None:
        print("skipped: no dnsmasq")
        return 77
    with tempfile.TemporaryDirectory() as work:
        # dnsmasq started as root reads its hosts file as another user.
        os.chmod(work, 0o755)
        hosts = os.path.join(work, "hosts")
        with open(hosts, "w") as out:
            out.write("203.0.113.1 one.test\n203.0.113.2 two.test\n")
            for i in range(NAMES):
                out.write(f"10.{i >> 16}.{(i >> 8) & 255}.{i & 255} n{i}.test\n")
        port = free_udp_port()
        silent_port = free_udp_port()
        conf = os.path.join(work, "dnsmasq.conf")
        with open(conf, "w") as out:
            out.write(f"port={port}\nlisten-address=127.0.0.1\n"
                      "bind-interfaces\nno-resolv\nno-hosts\n"
                      f"addn-hosts={hosts}\nlocal=/#/\n"
                      "cache-size=0\n")
        user = ["--user=" + os.environ.get("USER", "root")] if os.getuid() else []
        servers = [
            subprocess.Popen([dnsmasq, "--keep-in-foreground",
                              "--conf-file=" + conf, "--pid-file="] + user,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL),
            subprocess.Popen([sys.executable, RESPONDER, "127.0.0.1",
                              str(silent_port), "silent"]),
        ]
        try:
            deadline = time.monotonic() + 10
            while not answers(port, "one.test"):
                if time.monotonic() > deadline or servers[0].poll() is not None:
                    print("skipped: dnsmasq does not start here")
                    return 77
            env = dict(os.environ,
                       QUENLARIS_TEST_DNS=f"127.0.0.1:{port}",
                       QUENLARIS_TEST_SILENT_DNS=f"127.0.0.1:{silent_port}")
            return subprocess.run(
                [binary, "--gtest_filter=LookupManyDnsTest.*"], env=env,
                timeout=240).returncode
        finally:
            for server in servers:
                server.terminate()
                try:
                    server.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()


if __name__ == "__main__":
    sys.exit(main())
