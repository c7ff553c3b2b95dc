#!/usr/bin/env python3
"""End-to-end tests of `quenlaris serve` at its limits: connections beyond the
maximum, descriptors running out, idle hosts, stop signals, closed standard
descriptors, start-up failures and members reached by name.

Usage: serve_limits_e2e.py QUENLARIS CASE
Each CASE is one CTest test; the script exits 0 when the case passes.
"""
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

QUENLARIS = sys.argv[1]
TIMEOUT = 20.0


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def request(n, method, params=None):
    message = {"jsonrpc": "2.0", "id": n, "method": method}
    if params is not None:
        message["params"] = params
    return (json.dumps(message) + "\n").encode()


class Server:
    """`quenlaris serve --listen` on a fresh socket path."""

    def __init__(self, *extra, preexec=None):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "s")
        self.proc = subprocess.Popen(
            [QUENLARIS, "serve", "--listen", "unix:" + self.path, *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, preexec_fn=preexec)
        deadline = time.time() + TIMEOUT
        while not os.path.exists(self.path):
            check(self.proc.poll() is None, "the server ended at start")
            check(time.time() < deadline, "no socket file")
            time.sleep(0.01)

    def connect(self):
        deadline = time.time() + TIMEOUT
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(TIMEOUT)
            try:
                sock.connect(self.path)
                return sock
            # The backlog is full for now, or the socket file exists but the
            # server has not started listening on it yet.
            except (BlockingIOError, ConnectionRefusedError):
                sock.close()
                check(time.time() < deadline, "cannot connect")
                time.sleep(0.01)

    def connect_when_free(self, never):
        """Connects until the server serves the host rather than refusing
        it as full (-32001); fails with `never` if no place frees in time.
        Returns the served connection."""
        deadline = time.time() + TIMEOUT
        while True:
            sock = self.connect()
            try:
                sock.sendall(request(7, "describe"))
                line = read_line(sock)
                reply = json.loads(line) if line else {"error": {"code": -32001}}
            except (BrokenPipeError, ConnectionResetError):
                # Refused and closed before the request went out: the
                # server has not yet seen the place free.
                reply = {"error": {"code": -32001}}
            if "result" in reply:
                return sock
            check(reply["error"]["code"] == -32001 and time.time() < deadline,
                  never)
            sock.close()
            time.sleep(0.05)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return -1

    def finish(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        _, err = self.proc.communicate(timeout=TIMEOUT)
        return self.proc.returncode, err.decode()


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def closed(sock):
    """True when the server has closed the host's connection (a host still
    in the listen queue when the server stops is reset instead)."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def ask(sock, n, method, params=None):
    sock.sendall(request(n, method, params))
    line = read_line(sock)
    check(line, f"no answer to {method}")
    return json.loads(line)


def case_max_connections():
    """Beyond --max-connections a host gets one error line and is closed;
    when a host leaves, the next one is served again."""
    server = Server("--max-connections", "2")
    first, second = server.connect(), server.connect()
    check(ask(first, 1, "describe")["result"]["name"] == "Quenlaris", "first")
    third = server.connect()
    answer = read_line(third)
    check(third.recv(1) == b"", "the refused host was not closed")
    error = json.loads(answer)
    check(error["id"] is None and error["error"]["code"] == -32001 and
          "2 connections" in error["error"]["message"], answer)
    # The silent one still counts, and is still served when it speaks.
    check(ask(second, 1, "create", {"class": "Collection"})["result"] ==
          {"$object": 1}, "second")
    first.close()
    fourth = server.connect_when_free(
        "a place freed by a host that left is never given again")
    second.close()
    fourth.close()
    code, err = server.finish()
    check(code == 0, f"exit {code}")


def case_descriptor_exhaustion():
    """At the descriptor limit the server backs off instead of spinning, says
    so once, and serves new hosts again once descriptors are free."""
    server = Server(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40)))
    hosts = []
    for i in range(40):
        sock = server.connect()
        sock.sendall(request(1, "create", {"class": "Collection"}))
        hosts.append(sock)
    time.sleep(0.3)
    before = server.cpu_seconds()
    time.sleep(2.0)
    spent = server.cpu_seconds() - before
    check(spent < 0.5, f"{spent:.2f} s of CPU in 2 s at the descriptor limit")
    for sock in hosts:
        sock.close()
    late = server.connect()
    check(ask(late, 9, "describe")["result"]["name"] == "Quenlaris", "late host")
    late.close()
    code, err = server.finish()
    check(code == 0, f"exit {code}")
    told = [line for line in err.splitlines() if "descriptors" in line]
    check(len(told) == 1, f"said {len(told)} times: {err!r}")


def case_idle_connections():
    """A host that has not spoken costs no thread; a new host is served while
    hundreds of idle ones are connected."""
    server = Server()
    idle = [server.connect() for _ in range(200)]
    time.sleep(0.3)
    threads = server.threads()
    check(threads <= 4, f"{threads} threads for 200 idle hosts")
    fresh = server.connect()
    check(ask(fresh, 1, "describe")["result"]["name"] == "Quenlaris", "fresh")
    for sock in idle:
        sock.close()
    fresh.close()
    code, err = server.finish()
    check(code == 0, f"exit {code}")


def case_spoken_idle_connections():
    """A host that has spoken and then gone quiet costs one thread: its
    connection's, waiting for its input, with no other thread beside it. Each
    is still served when it speaks again, and a new host is served meanwhile."""
    hosts = 300
    server = Server("--max-connections", str(hosts + 10))
    idle = [server.connect() for _ in range(hosts)]
    for n, sock in enumerate(idle):
        sock.sendall(request(n, "create", {"class": "Collection"}))
    for sock in idle:
        check("result" in json.loads(read_line(sock)), "first answer")
    time.sleep(0.3)
    threads = server.threads()
    check(threads <= hosts + 4, f"{threads} threads for {hosts} quiet hosts")
    fresh = server.connect()
    check(ask(fresh, 1, "describe")["result"]["name"] == "Quenlaris", "fresh")
    for sock in idle[::50]:
        answer = ask(sock, 2, "get", {"object": {"$object": 1}, "name": "Count"})
        check(answer.get("result") == 0, f"second answer {answer}")
    for sock in idle:
        sock.close()
    fresh.close()
    code, err = server.finish()
    check(code == 0, f"exit {code}: {err}")


def case_stop_signals():
    """SIGTERM and SIGINT remove the socket file and end the process as a
    shutdown does: connected hosts have their queued work finished and are
    closed, and the exit status is 0."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        server = Server()
        host = server.connect()
        check(ask(host, 1, "create", {"class": "Collection"})["result"] ==
              {"$object": 1}, "create")
        silent = server.connect()
        time.sleep(0.1)
        code, err = server.finish(sig)
        check(code == 0, f"{sig.name}: exit {code} {err!r}")
        check(not os.path.exists(server.path), f"{sig.name}: socket file left")
        check(host.recv(1) == b"" and closed(silent),
              f"{sig.name}: hosts not closed")


def case_closed_standard_descriptors():
    """Descriptors 0 to 2 closed at start are opened on /dev/null: a closed
    standard input is an input that has ended."""
    for closed in ((0,), (0, 1, 2)):
        def close_them(fds=closed):
            for fd in fds:
                os.close(fd)
        proc = subprocess.Popen([QUENLARIS, "serve"], preexec_fn=close_them,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError(f"serve with {closed} closed does not end")
        check(code == 0, f"serve with {closed} closed: exit {code}")
    # Closed output with input: the answers go nowhere, nothing hangs.
    proc = subprocess.run([QUENLARIS, "serve"], input=request(1, "describe"),
                          preexec_fn=lambda: os.close(1), timeout=10,
                          stderr=subprocess.PIPE)
    check(proc.returncode == 0, f"closed output: exit {proc.returncode}")


def case_listen_failures():
    """Why --listen cannot start is said on standard error, without
    --verbose, and the exit status is 1."""
    with tempfile.TemporaryDirectory() as tmp:
        regular = os.path.join(tmp, "file")
        open(regular, "w").close()
        for path, reason in ((os.path.join(tmp, "missing", "s"), "No such file"),
                             (regular, "not a socket")):
            proc = subprocess.run([QUENLARIS, "serve", "--listen", "unix:" + path],
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=10)
            err = proc.stderr.decode()
            check(proc.returncode == 1, f"{path}: exit {proc.returncode}")
            check(reason in err and path in err, f"{path}: {err!r}")
            check(proc.stdout == b"", "output on standard output")
        check(os.path.isfile(regular), "the regular file was touched")


def case_start_by_name():
    """Start belongs to Runnable: by name it is unknown on both classes, and
    describe lists PageCodePage beside _CExtractLinks, not inside it."""
    lines = [request(1, "create", {"class": "CExtractLinks"}),
             request(2, "create", {"class": "CAsyncDnsClient"}),
             request(3, "call", {"object": {"$object": 1}, "name": "Start", "args": []}),
             request(4, "call", {"object": {"$object": 2}, "name": "Start", "args": []}),
             request(5, "describe")]
    proc = subprocess.run([QUENLARIS, "serve"], input=b"".join(lines),
                          capture_output=True, timeout=TIMEOUT)
    answers = {m["id"]: m for m in map(json.loads, proc.stdout.splitlines())}
    for n in (3, 4):
        error = answers[n].get("error", {})
        check(error.get("code") == -32602 and error.get("data") == {"number": 438},
              repr(answers[n]))
    library = answers[5]["result"]
    members = {i["name"]: [m["name"] for m in i.get("members", [])]
               for i in library["interfaces"]}
    check(members["_CExtractLinks"] == ["Extract"], repr(members["_CExtractLinks"]))
    extractor = [c for c in library["classes"] if c["name"] == "CExtractLinks"][0]
    settings = [s["name"] for s in extractor["settings"]]
    check(settings[:2] == ["PageCodePage"] * 2 and settings[-4:-2] == ["Resources"] * 2
          and settings[-2:] == ["SiteRule"] * 2 and "Start" not in settings,
          repr(extractor))


def case_silent_hosts_leaving():
    """A host that leaves without a word frees its place; after a shutdown
    the server ends once the hosts still connected, silent ones included,
    have gone."""
    server = Server("--max-connections", "1")
    server.connect().close()
    host = server.connect_when_free(
        "the place of a silent host that left is never given again")
    host.close()
    code, err = server.finish()
    check(code == 0, f"exit {code}: {err}")

    server = Server()
    silent = server.connect()
    host = server.connect()
    check("result" in ask(host, 1, "shutdown"), "shutdown")
    host.close()
    deadline = time.time() + TIMEOUT
    while os.path.exists(server.path):
        check(time.time() < deadline, "socket file left after shutdown")
        time.sleep(0.01)
    time.sleep(0.2)
    check(server.proc.poll() is None, "ended while a silent host was connected")
    silent.close()
    server.proc.wait(timeout=TIMEOUT)
    check(server.proc.returncode == 0, f"exit {server.proc.returncode}")


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    CASES[sys.argv[2]]()
    print("ok", sys.argv[2])
