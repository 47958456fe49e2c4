#!/usr/bin/env python3
"""Records the seed corpus of the fuzz targets from real sessions.

Two zorvik processes talk through a pipe command that records both
directions: a calling `zorvik -p` whose link's -pipe command is
`tee SENT | zorvik -i ANSWER.conf | tee RCVD`. What the caller sent becomes a
seed of frames_fuzz (which plays the answering side); the arguments of the
M_FILE, M_GET, M_GOT and M_SKIP frames seen either way become seeds of
file_args_fuzz; a session cut short leaves real pair headers in the answering
side's temporary inbound (pair_header_fuzz); the packets are written by
crashwrite, a tosser of its own (pkt_header_fuzz); and the replies of real
tinyproxy and microsocks servers are recorded for tunnel_reply_fuzz.

    tools/fuzz_seeds.py [--zorvik PATH] [--out DIR]

Seeds are named by the SHA-1 of their content, as libFuzzer names them, so a
second run adds only what is new.
"""
import argparse
import contextlib
import hashlib
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

M_FILE, M_GET, M_GOT, M_SKIP = 3, 9, 6, 10


def add_seed(out, target, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, hashlib.sha1(data).hexdigest())
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data)


def frames(stream):
    """The frames of a plain (not enciphered) stream: (command?, payload)."""
    at = 0
    while at + 2 <= len(stream):
        head = stream[at] << 8 | stream[at + 1]
        size = head & 0x7FFF
        yield bool(head & 0x8000), stream[at + 2:at + 2 + size]
        at += 2 + size


def commands(stream):
    """The command frames of a plain stream: (type, text)."""
    for command, body in frames(stream):
        if command and body:
            yield body[0], body[1:]


def compressed_streams(stream):
    """(method, bytes) of each file a plain stream sends compressed."""
    method, data = None, b""
    for command, body in frames(stream):
        if not command:
            if method is not None:
                data += body
            continue
        if method is not None and data:
            yield method, data
        method, data = None, b""
        if body and body[0] == M_FILE:
            extras = body[1:].split()[4:]
            if b"GZ" in extras:
                method = "GZ"
            elif b"BZ2" in extras:
                method = "BZ2"
    if method is not None and data:
        yield method, data


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%") + '"'


def crashwrite(work, from_addr, to_addr, pkt_from=None):
    """One netmail packet written by crashwrite, or None when it is missing."""
    prog = shutil.which("crashwrite")
    if prog is None:
        return None
    d = tempfile.mkdtemp(dir=work)
    os.makedirs(os.path.join(d, "pkt"))
    write(os.path.join(d, "msg.txt"), "Hello.\nA message for the seed corpus.\n")
    args = [prog, "DIR", os.path.join(d, "pkt"), "FROMNAME", "Sysop Two", "FROMADDR", from_addr,
            "TONAME", "Sysop One", "TOADDR", to_addr, "SUBJECT", "seed", "TEXT",
            os.path.join(d, "msg.txt")]
    if pkt_from:
        args += ["PKTFROMADDR", pkt_from]
    subprocess.run(args, cwd=d, check=True, stdout=subprocess.DEVNULL, timeout=30)
    (name,) = os.listdir(os.path.join(d, "pkt"))
    with open(os.path.join(d, "pkt", name), "rb") as f:
        return f.read()


class site:
    """The trees of one caller and one answering side."""

    def __init__(self, zorvik, work, name):
        self.zorvik = zorvik
        self.dir = os.path.join(work, name)
        self.caller = os.path.join(self.dir, "caller")
        self.answer = os.path.join(self.dir, "answer")
        for d in ("outbound", "inbound", "temp-inbound", "files"):
            os.makedirs(os.path.join(self.caller, d), exist_ok=True)
            os.makedirs(os.path.join(self.answer, d), exist_ok=True)
        # The answering side is configured as frames_fuzz configures its own.
        a = self.answer
        write(os.path.join(a, "zorvik.conf"),
              "sysname Fuzz\nsysop Fuzz\nlocation Fuzz\nnodeinfo Fuzz\n"
              f"log {quote(os.path.join(a, 'zorvik.log'))}\nloglevel 9\n"
              f"domain fidonet {quote(os.path.join(a, 'outbound'))} 2\n"
              "address 2:5020/1@fidonet\n"
              f"inbound {quote(os.path.join(a, 'inbound'))}\n"
              f"temp-inbound {quote(os.path.join(a, 'temp-inbound'))}\n"
              "node 2:5020/2@fidonet - secret\nnode 2:5020/3@fidonet -\ntimeout 20\n")

    def run(self, addresses, password, node_options="", answer_flags="", lines=(), cut=None):
        """One call; returns (bytes the caller sent, bytes it received)."""
        c = self.caller
        sent = os.path.join(self.dir, "sent.bin")
        rcvd = os.path.join(self.dir, "rcvd.bin")
        inner = f"{shlex.quote(self.zorvik)} -i {answer_flags} {shlex.quote(os.path.join(self.answer, 'zorvik.conf'))}"
        head = f"stdbuf -o0 head -c {cut} | " if cut else ""
        pipe = f"tee {shlex.quote(sent)} | {head}{inner} | tee {shlex.quote(rcvd)}"
        text = ("sysname Caller\nsysop Caller\nlocation Caller\nnodeinfo Caller\n"
                f"log {quote(os.path.join(c, 'zorvik.log'))}\nloglevel 9\n"
                f"domain fidonet {quote(os.path.join(c, 'outbound'))} 2\n"
                + "".join(f"address {a}\n" for a in addresses)
                + f"inbound {quote(os.path.join(c, 'inbound'))}\n"
                f"temp-inbound {quote(os.path.join(c, 'temp-inbound'))}\n"
                f"node 2:5020/1@fidonet 127.0.0.1 {password} {node_options} -pipe {quote(pipe)}\n"
                "timeout 20\n" + "".join(l + "\n" for l in lines))
        write(os.path.join(c, "zorvik.conf"), text)
        subprocess.run([self.zorvik, "-p", os.path.join(c, "zorvik.conf")], cwd=c, timeout=120,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(sent, "rb") as f:
            s = f.read()
        with open(rcvd, "rb") as f:
            r = f.read()
        return s, r

    def queue(self, files, packet=None):
        """Files for 2:5020/1 (net 5020 = 0x139c, node 1) in the caller's outbound."""
        paths = []
        for name, content in files:
            p = os.path.join(self.caller, "files", name)
            write(p, content, "wb")
            # A fixed time: the file pair_header_fuzz looks for is this one.
            os.utime(p, (1000000000, 1000000000))
            paths.append(p)
        if paths:
            write(os.path.join(self.caller, "outbound", "139c0001.flo"),
                  "".join("^" + p + "\n" for p in paths))
        if packet is not None:
            write(os.path.join(self.caller, "outbound", "139c0001.out"), packet, "wb")


def text_file(n):
    out, i = [], 0
    while sum(map(len, out)) < n:
        out.append(f"line {i % 97} of a file for the seed corpus\n")
        i += 1
    return "".join(out)[:n].encode()


def record_sessions(zorvik, work, out):
    packet = crashwrite(work, "2:5020/2", "2:5020/1")
    files = [("readme.txt", text_file(5000)), ("nodelist.z01", os.urandom(3000))]
    cases = [
        # name, addresses, password, node options, answering flags, lines
        ("plain", ["2:5020/2@fidonet"], "secret", "", "-m", []),
        ("cram", ["2:5020/2@fidonet"], "secret", "", "", []),
        ("plain-nr", ["2:5020/2@fidonet"], "secret", "-nr", "-m", []),
        ("plain-nd", ["2:5020/2@fidonet"], "secret", "-nd", "-m", []),
        ("zip", ["2:5020/2@fidonet"], "secret", "", "-m", ["zallow *", "zminsize 100"]),
        ("unsecure", ["2:5020/3@fidonet"], "-", "", "-m", []),
        ("akas", ["2:5020/2@fidonet", "2:5020/2.1@fidonet", "2:5020/3@fidonet"], "secret", "",
         "-m", []),
    ]
    streams = []
    for name, addrs, pwd, opts, flags, lines in cases:
        st = site(zorvik, work, name)
        st.queue(files, packet)
        s, r = st.run(addrs, pwd, opts, flags, lines)
        add_seed(out, "frames_fuzz", s)
        streams.append((name, s, r))
        print(f"session {name}: {len(s)} bytes sent, {len(r)} received")

    # Cut short in the middle of the second file, then resumed: the pair the
    # first call left is taken up again with M_GET.
    st = site(zorvik, work, "resume")
    st.queue([("file.zip", os.urandom(60000))])
    s, r = st.run(["2:5020/2@fidonet"], "secret", "", "-m", cut=20000)
    add_seed(out, "frames_fuzz", s)
    streams.append(("cut", s, r))
    temp = os.path.join(st.answer, "temp-inbound")
    for name in sorted(os.listdir(temp)):
        if name.endswith(".hr"):
            with open(os.path.join(temp, name), "rb") as f:
                header = f.read()
            # flags: with a data file; the data file's length is the first
            # byte of the header (see pair_header_fuzz).
            add_seed(out, "pair_header_fuzz", b"\x08" + header)
            add_seed(out, "pair_header_fuzz", b"\x0b" + header + b"\0" + header)
    s, r = st.run(["2:5020/2@fidonet"], "secret", "", "-m")
    add_seed(out, "frames_fuzz", s)
    streams.append(("resumed", s, r))
    print(f"resume: {len(s)} bytes sent, {len(r)} received")

    # decompress_fuzz: the first byte's bit 0 picks BZ2, the rest of it the
    # size of the frames the stream is cut into.
    for name, s, r in streams:
        if name == "cram":
            continue  # enciphered after the handshake
        for method, data in compressed_streams(s):
            for size_code in (0x1A, 0x7E):
                add_seed(out, "decompress_fuzz", bytes([size_code | (method == "BZ2")]) + data)
    # The caller prefers BZ2; the same file as a GZ sender sends it.
    add_seed(out, "decompress_fuzz", bytes([0x1A]) + zlib.compress(files[0][1]))

    for name, s, r in streams:
        if name == "cram":
            continue
        for stream in (s, r):
            for t, text in commands(stream):
                if t in (M_FILE, M_GET, M_GOT, M_SKIP):
                    add_seed(out, "file_args_fuzz", text)
    return packet


def record_configs(out):
    with open(os.path.join(ROOT, "examples", "zorvik.conf"), "rb") as f:
        add_seed(out, "config_read_fuzz", f.read())


def record_packets(work, out, packet):
    if packet is None:
        print("crashwrite is missing: no packet seeds", file=sys.stderr)
        return
    point = crashwrite(work, "2:5020/2.1", "2:5020/1")
    stranger = crashwrite(work, "2:5020/9", "2:5020/1")
    # flags (pkt_header_fuzz): 0x10 the remote presented 2:5020/2, 0x20 as
    # the point 2:5020/2.1, 0x40 the name ends in .pkt, 0x08 secure.
    for flags in (0x10 | 0x40, 0x10 | 0x40 | 0x08, 0x40):
        add_seed(out, "pkt_header_fuzz", bytes([flags]) + packet)
    add_seed(out, "pkt_header_fuzz", bytes([0x10 | 0x20 | 0x40]) + point)
    add_seed(out, "pkt_header_fuzz", bytes([0x10 | 0x40]) + stranger)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, limit=15):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def listener():
    """A target that accepts and greets, for tunnels that succeed."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)

    def serve():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    return srv, srv.getsockname()[1]


def reply(port, request, settle=1.0):
    """Everything the server sends back to `request` until it closes or is quiet."""
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    got = b""
    for part in request:
        c.sendall(part)
        c.settimeout(settle)
        try:
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
    c.close()
    return got


@contextlib.contextmanager
def running(cmd, port):
    """Runs a server for the length of a `with`; yields whether it listens."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        up = wait_port(port, p)
        if not up:
            print(f"{cmd[0]} did not start", file=sys.stderr)
        yield up
    finally:
        p.terminate()
        p.wait()


def record_tunnels(work, out):
    _, target = listener()
    # tunnel_reply_fuzz settings: 0 plain CONNECT, 1 Basic alice/s3cret,
    # 4 SOCKS5 without and 5 with user and password.
    if not shutil.which("tinyproxy"):
        print("tinyproxy is missing: no HTTP proxy seeds", file=sys.stderr)
    else:
        for mode, setting in (("noauth", 0), ("basic", 1)):
            port = free_port()
            conf = os.path.join(work, f"tinyproxy-{mode}.conf")
            write(conf, f"Port {port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 10\n"
                        "Allow 127.0.0.0/8\n"
                        + ("BasicAuth alice s3cret\n" if mode == "basic" else ""))
            with running(["tinyproxy", "-d", "-c", conf], port) as up:
                if not up:
                    continue
                auth = b"Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n" if setting == 1 else b""
                for host in (f"127.0.0.1:{target}".encode(), b"node.invalid:24554"):
                    got = reply(port, [b"CONNECT " + host + b" HTTP/1.0\r\n" + auth + b"\r\n"])
                    add_seed(out, "tunnel_reply_fuzz", bytes([setting]) + got)
                if setting == 1:
                    got = reply(port, [b"CONNECT node.invalid:24554 HTTP/1.0\r\n\r\n"])
                    add_seed(out, "tunnel_reply_fuzz", bytes([setting]) + got)
    if not shutil.which("microsocks"):
        print("microsocks is missing: no SOCKS seeds", file=sys.stderr)
    else:
        for setting, args in ((4, []), (5, ["-u", "alice", "-P", "s3cret"])):
            port = free_port()
            with running(["microsocks", "-i", "127.0.0.1", "-p", str(port)] + args, port) as up:
                if not up:
                    continue
                steps = [b"\x05\x01\x00" if setting == 4 else b"\x05\x01\x02"]
                if setting == 5:
                    steps.append(b"\x01\x05alice\x06s3cret")
                for addr in (b"\x01\x7f\x00\x00\x01" + target.to_bytes(2, "big"),
                             b"\x03\x0cnode.invalid" + (24554).to_bytes(2, "big")):
                    got = reply(port, steps + [b"\x05\x01\x00" + addr])
                    add_seed(out, "tunnel_reply_fuzz", bytes([setting]) + got)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zorvik", default=os.path.join(ROOT, "build-test", "normal", "zorvik"))
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fuzz", "corpus"))
    a = ap.parse_args()
    zorvik = os.path.abspath(a.zorvik)
    if not os.access(zorvik, os.X_OK):
        sys.exit(f"no zorvik binary at {zorvik}")
    work = tempfile.mkdtemp(prefix="zorvik-seeds-")
    try:
        packet = record_sessions(zorvik, work, a.out)
        record_packets(work, a.out, packet)
        record_tunnels(work, a.out)
        record_configs(a.out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
