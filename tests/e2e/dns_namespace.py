"""A network namespace with DNS servers of our own, for the lookup tests and
the resolver benchmark.

The namespace has loopback and, where the kernel has veth, one veth pair
whose both ends stay inside it (the C library's getaddrinfo with
AI_ADDRCONFIG wants an address besides loopback), so nothing it sends
leaves the machine. `ip netns exec` mounts the namespace's own
resolv.conf, hosts and nsswitch.conf over /etc for the programs run there,
so the machine's resolver configuration is never touched.

Servers: dnsmasq on 127.0.0.1:53 (or another loopback address) answering
from a hosts file (NXDOMAIN for every other name, each query logged), and
any programs the caller starts there: the responders of
tests/testing/dns_responder.py, one that never answers and one that answers
every query with a chosen response code, or the benchmark's relay.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESPONDER = os.path.join(HERE, "..", "testing", "dns_responder.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
DNSMASQ_ADDRESS = "127.0.0.1"


class Unavailable(Exception):
    """The namespace cannot be made here (not root, no ip, no dnsmasq)."""


def check_available():
    """Raises Unavailable with the reason when no namespace can be made."""
    if os.geteuid() != 0:
        raise Unavailable("creating a network namespace needs root")
    for tool in ("ip", "dnsmasq"):
        if shutil.which(tool) is None:
            raise Unavailable(tool + " is not installed")


def bulk_name(i):
    return "n%06d.bulk.test" % i


def bulk_address(i):
    """198.18.0.0/15 (set aside for benchmarks): room for 131,072 names."""
    return "198.%d.%d.%d" % (18 + (i >> 16), (i >> 8) & 0xFF, i & 0xFF)


class DnsNamespace:
    """Use as a context manager. `hosts` is a list of (address, name) lines
    for dnsmasq's addn-hosts file; `bulk` adds bulk_name(i) -> bulk_address(i)
    for i < bulk. dnsmasq listens on `address`, port 53."""

    def __init__(self, hosts=(), bulk=0, log_queries=True,
                 address=DNSMASQ_ADDRESS):
        check_available()
        self.name = "quenlaris-lookup-%d-%d" % (os.getpid(), random.randrange(1 << 30))
        self.workdir = tempfile.mkdtemp(prefix="quenlaris-dns-")
        # dnsmasq reads the hosts file after dropping to an unprivileged user.
        os.chmod(self.workdir, 0o755)
        self.log = os.path.join(self.workdir, "dnsmasq.log")
        self.processes = []
        self.made = False
        self.hosts = list(hosts)
        self.bulk = bulk
        self.log_queries = log_queries
        # Where dnsmasq listens; resolv.conf names 127.0.0.1 whatever it is,
        # so that a relay may stand there in front of it.
        self.address = address

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)

    def _start(self):
        made = subprocess.run(["ip", "netns", "add", self.name],
                              capture_output=True, text=True, timeout=30)
        if made.returncode != 0:
            raise Unavailable("cannot create a network namespace: " + made.stderr.strip())
        self.made = True
        self._ip("-n", self.name, "link", "set", "lo", "up")
        # Only getaddrinfo with AI_ADDRCONFIG needs it (nothing here asks for
        # that), so a kernel without veth does without.
        try:
            self._ip("-n", self.name, "link", "add", "qa0", "type", "veth", "peer", "name", "qb0")
            self._ip("-n", self.name, "addr", "add", "198.51.100.1/32", "dev", "qa0")
            self._ip("-n", self.name, "link", "set", "qa0", "up")
            self._ip("-n", self.name, "link", "set", "qb0", "up")
        except subprocess.CalledProcessError:
            pass
        etc = "/etc/netns/" + self.name
        os.makedirs(etc, exist_ok=True)
        with open(etc + "/resolv.conf", "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:2\n" % DNSMASQ_ADDRESS)
        with open(etc + "/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
        with open(etc + "/nsswitch.conf", "w") as f:
            f.write("hosts: files dns\n")

        hosts_file = os.path.join(self.workdir, "hosts")
        with open(hosts_file, "w") as f:
            for i in range(self.bulk):
                f.write("%s %s\n" % (bulk_address(i), bulk_name(i)))
            for address, name in self.hosts:
                f.write("%s %s\n" % (address, name))
        conf = os.path.join(self.workdir, "dnsmasq.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "port=53",
                "listen-address=" + self.address,
                "bind-interfaces",
                "no-resolv",
                "no-hosts",
                "no-poll",
                "no-round-robin",
                # Every name not in the hosts file is answered NXDOMAIN.
                "local=/#/",
                "addn-hosts=" + hosts_file,
                # Answers from the hosts file carry TTL 0 by default, which
                # a resolver must not cache.
                "local-ttl=300",
                # Enough for the benchmark's windows of queries at once.
                "dns-forward-max=4096",
            ]) + "\n")
            if self.log_queries:
                f.write("log-queries\n")
        self.spawn(["dnsmasq", "--keep-in-foreground", "--pid-file=",
                    "--conf-file=" + conf, "--log-facility=" + self.log])
        self.wait_listening(self.address, 53)
        # dnsmasq listens before it has read a long hosts file, and answers
        # NXDOMAIN for the names it has not read yet meanwhile.
        loaded = "read %s - " % hosts_file
        deadline = time.monotonic() + 60
        while loaded not in self.log_text():
            if time.monotonic() > deadline:
                raise RuntimeError("dnsmasq did not read its hosts file\n" + self.log_text())
            time.sleep(0.05)

    def spawn(self, command):
        """Starts a program inside the namespace; ended on close."""
        process = subprocess.Popen(["ip", "netns", "exec", self.name, *command],
                                   stdin=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def responder(self, address, *args):
        """Starts dns_responder.py on ADDRESS port 53 (see its usage)."""
        self.spawn([PYTHON, RESPONDER, address, "53", *args])
        self.wait_listening(address, 53)

    def wait_listening(self, address, port, seconds=10):
        deadline = time.monotonic() + seconds
        want = "%s:%d " % (address, port)
        while time.monotonic() < deadline:
            listening = subprocess.run(
                ["ip", "netns", "exec", self.name, "ss", "-Hlun"],
                capture_output=True, text=True, timeout=30).stdout
            if want in listening:
                return
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError("a test server died: %s\n%s" %
                                       (process.args, self.log_text()))
            time.sleep(0.05)
        raise RuntimeError("nothing listens on %s:%d" % (address, port))

    def command(self, args):
        """The command line that runs ARGS inside the namespace."""
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, args, **kwargs):
        return subprocess.run(self.command(args), **kwargs)

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def queries(self, name):
        """How many A queries for NAME dnsmasq has received so far."""
        marker = "query[A] %s from " % name
        return sum(1 for line in self.log_text().splitlines() if marker in line)

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []
        if self.made:
            subprocess.run(["ip", "netns", "delete", self.name],
                           capture_output=True, timeout=30)
            self.made = False
        shutil.rmtree("/etc/netns/" + self.name, ignore_errors=True)
        shutil.rmtree(self.workdir, ignore_errors=True)
