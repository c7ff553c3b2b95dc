#!/usr/bin/env python3
"""Memory of `quenlaris serve` under large messages.

For each shape of a 16 MiB message, one process on standard input/output:
the peak resident size while it serves that one message, above the idle
process. Then one `--listen unix:PATH` process with eight hosts that send
such a message at once: the peak while they are served, and the resident
size once they have gone, above idle.

    bench/serve_memory.py [BINARY...]       (default build/release/src/cli/quenlaris)

Prints one line per figure and binary, in MiB.
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

SIZE = 16 * 1024 * 1024 - 200  # the message, newline excluded, within the limit


def message(payload_fn):
    head = '{"jsonrpc":"2.0","id":1,"method":"call","params":{"object":{"$object":1},"name":"Count","args":['
    tail = ']}}'
    room = SIZE - len(head) - len(tail)
    return (head + payload_fn(room) + tail + "\n").encode()


def repeated(unit, first):
    def build(room):
        count = (room - len(first)) // len(unit)
        return first + unit * count
    return build


SHAPES = {
    "[[],[],...]": repeated(",[]", "[[]") ,
    "[1,1,...]": repeated(",1", "[1"),
    '[{},{},...]': repeated(",{}", "[{}"),
    "one string": lambda room: '"' + "a" * (room - 2) + '"',
}
# Close every open array of the shapes built above.
CLOSE = {"[[],[],...]": "]", "[1,1,...]": "]", "[{},{},...]": "]", "one string": ""}


def shaped(name):
    return message(lambda room: SHAPES[name](room - len(CLOSE[name])) + CLOSE[name])


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def read_line(stream):
    line = stream.readline()
    if not line:
        raise RuntimeError("the server ended")
    return line


def single_message(binary, name):
    proc = subprocess.Popen([binary, "serve"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    proc.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"create","params":{"class":"Collection"}}\n')
    proc.stdin.flush()
    read_line(proc.stdout)
    time.sleep(0.2)
    idle = status_kib(proc.pid, "VmRSS:")
    reset_peak(proc.pid)
    proc.stdin.write(shaped(name))
    proc.stdin.flush()
    answer = read_line(proc.stdout)
    peak = status_kib(proc.pid, "VmHWM:")
    proc.stdin.close()
    proc.wait(timeout=60)
    code = answer.split(b'"code":')[1][:6].decode() if b'"error"' in answer else "result"
    return (peak - idle) / 1024, code


def eight_clients(binary):
    directory = tempfile.mkdtemp(prefix="quenlaris-mem-")
    path = os.path.join(directory, "q.sock")
    proc = subprocess.Popen([binary, "serve", "--listen", "unix:" + path])
    for _ in range(200):
        if os.path.exists(path):
            break
        time.sleep(0.05)
    time.sleep(0.3)
    idle = status_kib(proc.pid, "VmRSS:")
    reset_peak(proc.pid)
    payload = shaped("[[],[],...]")

    def client():
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
            f = s.makefile("rb")
            s.sendall(b'{"jsonrpc":"2.0","id":0,"method":"create","params":{"class":"Collection"}}\n')
            read_line(f)
            s.sendall(payload)
            read_line(f)

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1.0)  # the connection threads end and give their memory back
    peak = status_kib(proc.pid, "VmHWM:")
    after = status_kib(proc.pid, "VmRSS:")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"shutdown","params":{}}\n')
        s.makefile("rb").readline()
    proc.wait(timeout=60)
    os.rmdir(directory)
    return (peak - idle) / 1024, (after - idle) / 1024


def main():
    binaries = sys.argv[1:] or ["build/release/src/cli/quenlaris"]
    for binary in binaries:
        for name in SHAPES:
            growth, code = single_message(binary, name)
            print(f"{binary}: one 16 MiB message {name:<12} peak +{growth:7.1f} MiB  (answer: {code})")
        peak, after = eight_clients(binary)
        print(f"{binary}: eight clients at once        peak +{peak:7.1f} MiB, after they left +{after:7.1f} MiB")


if __name__ == "__main__":
    main()
