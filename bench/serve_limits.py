#!/usr/bin/env python3
"""Limits of `quenlaris serve --listen` under many hosts.

Usage: bench/serve_limits.py QUENLARIS [IDLE_HOSTS]

Prints, for the binary given:
  - descriptor limit: CPU seconds the server spends in 2 s with `ulimit -n 40`
    and 40 hosts connected (a spinning accept loop spends about 2);
  - idle hosts: resident memory and threads with IDLE_HOSTS (default 1000)
    hosts connected that have not spoken, and with as many that each made
    one request and then went quiet;
  - a new host's first answer (connect, create, answer) while they are all
    connected: median and worst of 20 tries, in milliseconds;
  - standard input: the time `quenlaris serve` takes to answer 10,000
    pipelined `get` requests, written through a pipe and read from a file
    (median of 5 runs each).
"""
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

QUENLARIS = sys.argv[1]
IDLE = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
CREATE = (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "create",
                      "params": {"class": "Collection"}}) + "\n").encode()


def has_option(option):
    help_text = subprocess.run([QUENLARIS, "serve", "--help"], capture_output=True).stdout
    return option.encode() in help_text


def start(tmp, extra=(), nofile=None):
    path = os.path.join(tmp, "s")
    preexec = None
    if nofile is not None:
        preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    proc = subprocess.Popen([QUENLARIS, "serve", "--listen", "unix:" + path, *extra],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=preexec)
    while not os.path.exists(path):
        time.sleep(0.01)
    return proc, path


def connect(path, deadline=10.0):
    end = time.time() + deadline
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(deadline)
        try:
            sock.connect(path)
            return sock
        except (BlockingIOError, ConnectionRefusedError):
            sock.close()
            if time.time() > end:
                return None
            time.sleep(0.005)


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop(proc):
    proc.terminate()
    try:
        _, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    return err.decode(errors="replace")


def descriptor_limit():
    with tempfile.TemporaryDirectory() as tmp:
        proc, path = start(tmp, nofile=40)
        hosts = [connect(path, 1.0) for _ in range(40)]
        time.sleep(0.5)
        before = cpu(proc.pid)
        time.sleep(2.0)
        spent = cpu(proc.pid) - before
        for sock in hosts:
            if sock:
                sock.close()
        err = stop(proc)
        told = sum("descriptors" in line for line in err.splitlines())
        print(f"descriptor limit (ulimit -n 40, 40 hosts): {spent:.2f} s CPU in 2 s, "
              f"{sum(h is not None for h in hosts)} connected, said {told} time(s)")


def first_answer_ms(path):
    times = []
    for _ in range(20):
        began = time.perf_counter()
        sock = connect(path)
        if sock is None:
            return None
        sock.sendall(CREATE)
        data = b""
        while not data.endswith(b"\n"):
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        times.append((time.perf_counter() - began) * 1000)
        sock.close()
    return statistics.median(times), max(times)


def idle_hosts(spoken):
    extra = ["--max-connections", str(IDLE + 100)] if has_option("--max-connections") else []
    with tempfile.TemporaryDirectory() as tmp:
        proc, path = start(tmp, extra, nofile=max(4096, 4 * IDLE))
        idle_rss = status(proc.pid, "VmRSS")
        hosts = []
        for _ in range(IDLE):
            sock = connect(path)
            if sock is None:
                break
            if spoken:
                sock.sendall(CREATE)
                sock.recv(4096)
            hosts.append(sock)
        time.sleep(1.0)
        rss, threads = status(proc.pid, "VmRSS"), status(proc.pid, "Threads")
        answer = first_answer_ms(path)
        kind = "spoken once, then idle" if spoken else "silent"
        answer_text = ("no answer" if answer is None
                       else f"median {answer[0]:.1f} ms, worst {answer[1]:.1f} ms")
        print(f"{len(hosts)} idle hosts ({kind}): RSS {rss / 1024:.1f} MiB "
              f"(idle process {idle_rss / 1024:.1f} MiB), {threads} threads; "
              f"new host's first answer: {answer_text}")
        for sock in hosts:
            sock.close()
        stop(proc)


def stdin_pipelined(count=10000, runs=5):
    lines = [json.dumps({"jsonrpc": "2.0", "id": 0, "method": "create",
                         "params": {"class": "Collection"}})]
    for n in range(1, count + 1):
        lines.append(json.dumps({"jsonrpc": "2.0", "id": n, "method": "get",
                                 "params": {"object": {"$object": 1}, "name": "Count"}}))
    data = ("\n".join(lines) + "\n").encode()
    with tempfile.TemporaryDirectory() as tmp:
        requests = os.path.join(tmp, "requests")
        with open(requests, "wb") as f:
            f.write(data)
        for how in ("pipe", "file"):
            times = []
            for _ in range(runs):
                began = time.perf_counter()
                if how == "pipe":
                    out = subprocess.run([QUENLARIS, "serve"], input=data,
                                         capture_output=True).stdout
                else:
                    with open(requests, "rb") as f:
                        out = subprocess.run([QUENLARIS, "serve"], stdin=f,
                                             capture_output=True).stdout
                times.append((time.perf_counter() - began) * 1000)
                answered = out.count(b"\n")
                if answered != count + 1:
                    print(f"  {how}: {answered} answers, not {count + 1}")
            print(f"standard input ({how}), {count} pipelined gets: "
                  f"median {statistics.median(times):.1f} ms, "
                  f"best {min(times):.1f} ms of {runs}")


if __name__ == "__main__":
    print(f"binary: {QUENLARIS}")
    descriptor_limit()
    idle_hosts(spoken=False)
    idle_hosts(spoken=True)
    stdin_pipelined()
