#!/usr/bin/env python3
"""End-to-end: a host writes many `Extract` calls without waiting for any
answer, on one extractor or on one extractor per call, with async or sync
advice. Every call must be answered and report its Done, the process must
exit 0, and its peak resident memory must stay within a bound that does not
depend on the number of calls.

Usage: pipelined_extract_e2e.py QUENLARIS DATA_DIR CASE [COUNT [no-peak]]
CASE is one_object, many_objects or sync; COUNT defaults to 20000. no-peak
leaves the memory bound out (a sanitizer build keeps freed memory in its
quarantine, so its peak says nothing of the component's).
"""
import json
import os
import queue
import subprocess
import sys
import threading

QUENLARIS, DATA = sys.argv[1], sys.argv[2]
CASE = sys.argv[3]
COUNT = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
CHECK_PEAK = sys.argv[5:] != ["no-peak"]
PAGE = os.path.join(DATA, "links.html")
URL = "http://example.test/index.html"
# Peak resident memory of the component for 100,000 calls: its start-up,
# the bounded inbox and output buffer, a few nested runs, and about 400 bytes
# of arguments for each call while it waits (about the size of its message).
PEAK_LIMIT_KIB = 128 * 1024


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


def line(message):
    return json.dumps(message, separators=(",", ":")).encode() + b"\n"


def request(id, method, params):
    return line({"jsonrpc": "2.0", "id": id, "method": method,
                 "params": params})


def obj(n):
    return {"$object": n}


def extract(id, extractor):
    args = [PAGE, URL, obj(1), False, False, False, 1, 0, "example.test",
            "example.test", False, False, False]
    return request(id, "call", {"object": obj(extractor), "name": "Extract",
                                "args": args})


def requests(sync):
    """The whole session: the link types as objects 1 and 2, then the
    calls. Yields (bytes, ids of requests in them)."""
    yield (request("c", "create", {"class": "Collection"}) +
           request("t", "create", {"class": "LinkTypes"}) +
           request("s1", "set", {"object": obj(2), "name": "sTag",
                                 "value": "a"}) +
           request("s2", "set", {"object": obj(2), "name": "sAttribute",
                                 "value": "href"}) +
           request("add", "call", {"object": obj(1), "name": "Add",
                                   "args": [obj(2)]}), 5)
    mode = "sync" if sync else "async"
    if CASE != "many_objects":
        yield (request("x", "create", {"class": "CExtractLinks"}) +
               request("a", "advise", {"object": obj(3), "mode": mode}), 2)
    chunk, ids = [], 0
    for n in range(COUNT):
        if CASE == "many_objects":
            # Objects are numbered in creation order: 3, 4, ...
            number = 3 + n
            chunk.append(request("c%d" % n, "create",
                                 {"class": "CExtractLinks"}))
            chunk.append(request("a%d" % n, "advise",
                                 {"object": obj(number), "mode": mode}))
            chunk.append(extract(n, number))
            # Released at once: the queued run keeps it alive.
            chunk.append(request("r%d" % n, "release",
                                 {"object": obj(number)}))
            ids += 4
        else:
            chunk.append(extract(n, 3))
            ids += 1
        if len(chunk) >= 256:
            yield b"".join(chunk), ids
            chunk, ids = [], 0
    if chunk:
        yield b"".join(chunk), ids


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for entry in status:
            if entry.startswith("VmHWM:"):
                return int(entry.split()[1])
    return -1


def main():
    sync = CASE == "sync"
    proc = subprocess.Popen([QUENLARIS, "serve"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    expected = [0]
    written = threading.Event()
    # One thread writes everything, answers first: a reader that waited for
    # the pen while a request line was blocked would stop reading, and the
    # component, blocked on its output, would stop reading that line.
    answers = queue.Queue()

    def writer():
        calls = iter(requests(sync))
        try:
            while True:
                try:
                    data = answers.get_nowait()
                except queue.Empty:
                    call = next(calls, None) if not written.is_set() else None
                    if call is not None:
                        data, ids = call
                        expected[0] += ids
                    else:
                        written.set()
                        data = answers.get()
                if data is None:
                    return
                proc.stdin.write(data)
                proc.stdin.flush()
        except BrokenPipeError:
            written.set()

    def send(data):
        answers.put(data)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()

    answered = errors = done = 0
    first_error = None
    for raw in proc.stdout:
        message = json.loads(raw)
        if message.get("method") == "event":
            name = message["params"]["name"]
            if name == "Done":
                done += 1
            elif name == "Error":
                fail("a run failed: %r" % message)
            if sync:
                send(line({"jsonrpc": "2.0", "id": message["id"],
                           "result": None}))
        elif "method" not in message:
            answered += 1
            if "error" in message:
                errors += 1
                first_error = first_error or message
        if written.is_set() and done == COUNT and answered == expected[0]:
            break
    else:
        fail("the component ended early (exit %r) after %d answers and %d "
             "Done: %r" % (proc.wait(), answered, done,
                           proc.stderr.read()[-2000:]))
    check(errors == 0, "error answers: %d, the first %r" % (errors, first_error))
    peak = peak_kib(proc.pid)
    answers.put(None)
    thread.join(60)
    proc.stdin.close()
    rest = proc.stdout.read()
    check(proc.wait(60) == 0, "exit status %r" % proc.returncode)
    check(rest == b"", "output after the last Done: %r" % rest[:500])
    check(not CHECK_PEAK or peak < PEAK_LIMIT_KIB,
          "peak resident memory %d KiB for %d calls" % (peak, COUNT))
    print("%s: %d calls, %d answers, %d Done, peak %d KiB" %
          (CASE, COUNT, answered, done, peak))


if __name__ == "__main__":
    main()
    print("ok")
