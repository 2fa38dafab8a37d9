#!/usr/bin/env python3
"""The soak run's driver (started by scripts/soak): runs trkhost with the simulated camera and
gimbal, keeps a client busy against it for the whole run, prints the service's resident
memory, open files, threads and CPU once a minute, and fails when any of them grew beyond its
bound after the warm-up minutes.

The client, in turns, until the time is up:
  - every command of the hub's registration table (read from Device/AIStatusTable.cpp, so a
    new command is in the mix at once) with its own length, a wrong length, and non-finite
    floats in its float fields, as requests that want a reply and as notices;
  - detection lines for the simulated persons, then selections by point and by box on them;
  - private-server connections that switch pushing on, read a little and disconnect;
  - a little garbage: device-bus frames of every malformed kind (devsim garbage), bad
    detection lines, and junk bytes at the private server.
"""
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# Growth allowed between the end of the warm-up and the end of the run.
BOUND_RSS_KB = 16 * 1024
BOUND_FILES = 4
BOUND_THREADS = 2
BOUND_CPU_POINTS = 15.0  # percent of one core, last minute against the first minute after warm-up

ORVI_MAGIC = 0x000C00AA


def orvi_frame(ptype, src, dst, cset, cid, payload=b"", seq=0):
    h = struct.pack("<IBBH3sBBBH", ORVI_MAGIC, ptype, 0, seq & 0xFFFF, b"\0\0\0", src, dst, cset, cid)
    body = h + payload
    return struct.pack("<I", len(body)) + body


def hub_commands(top):
    text = open(os.path.join(top, "Device/AIStatusTable.cpp")).read()
    out = []
    for m in re.finditer(r'\{(\d+), (0x[0-9A-Fa-f]+), "([A-Z_0-9]+)", (kAnyLength|\d+)', text):
        length = -1 if m.group(4) == "kAnyLength" else int(m.group(4))
        out.append((int(m.group(1)), int(m.group(2), 16), m.group(3), length))
    if not out:
        sys.exit("soak: no hub commands found in Device/AIStatusTable.cpp")
    return out


def payloads(length, rnd):
    """The valid-length payload with plausible values, wrong lengths, and non-finite floats."""
    if length < 0:
        yield b""
        yield bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 24)))
        return
    floats = length // 4
    good = b"".join(struct.pack("<f", rnd.uniform(0.05, 0.95)) for _ in range(floats)) + bytes(length % 4)
    if length in (1, 2):
        good = bytes(rnd.randrange(3) for _ in range(length))
    yield good
    yield good + b"\x01"
    yield good[:-1] if length else b"\x00\x00\x00"
    if floats:
        for bad in (float("nan"), float("inf"), float("-inf")):
            k = rnd.randrange(floats)
            yield good[: 4 * k] + struct.pack("<f", bad) + good[4 * k + 4 :]


class BusClient:
    """Device 5 on the bus: sends requests to the hub and drains whatever comes back."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(orvi_frame(0x7F, 0, 0, 0, 0, bytes([5])))
        self.replies = 0
        self.closed = False
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.closed = True
                return
            buf += data
            while len(buf) >= 4:
                n = struct.unpack_from("<I", buf)[0]
                if len(buf) < 4 + n:
                    break
                buf = buf[4 + n :]
                self.replies += 1

    def send(self, frame):
        try:
            self.sock.sendall(frame)
        except OSError:
            self.closed = True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def detect_line(path, line, timeout=2.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
        s.sendall(line)
        return s.recv(256)
    except OSError:
        return b""
    finally:
        s.close()


def private_session(port, frames, read_for=0.2):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(read_for)
    try:
        s.connect(("127.0.0.1", port))
        for f in frames:
            s.sendall(f)
        end = time.time() + read_for
        while time.time() < end:
            try:
                if not s.recv(65536):
                    break
            except socket.timeout:
                break
    except OSError:
        pass
    finally:
        s.close()


def proc_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    files = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return rss, files, threads, ticks / os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    minutes = float(sys.argv[1])
    top, build = sys.argv[2], sys.argv[3]
    warmup = min(3.0, max(1.0, minutes / 3))
    rnd = random.Random(24)

    bin_root = tempfile.mkdtemp(prefix="trk_soak_bin.")
    data_root = tempfile.mkdtemp(prefix="trk_soak_data.")
    cfg_dir = os.path.join(bin_root, "config/common")
    os.makedirs(cfg_dir)
    for f in ("enum.json", "param_horizontal.json", "networks.json"):
        shutil.copy(os.path.join(top, "config/common", f), cfg_dir)
    cfg = json.load(open(os.path.join(top, "config/common/default.json")))
    port = free_port()
    cfg.setdefault("AIPrivateServer", {})["port"] = port
    cfg.setdefault("DeviceBus", {})["socketPath"] = "run/devbus.sock"
    cfg.setdefault("Detections", {})["socketPath"] = "run/detect.sock"
    json.dump(cfg, open(os.path.join(cfg_dir, "default.json"), "w"), indent=2)
    bus = os.path.join(data_root, "run/devbus.sock")
    detect = os.path.join(data_root, "run/detect.sock")
    log = open(os.path.join(data_root, "trkhost.log"), "w")

    children = []

    def stop_all():
        for c in reversed(children):
            if c.poll() is None:
                c.terminate()
        for c in reversed(children):
            try:
                c.wait(timeout=10)
            except subprocess.TimeoutExpired:
                c.kill()

    trkhost = subprocess.Popen(
        [os.path.join(build, "trkhost"), "--binaryRootPath=" + bin_root, "--userdataRootPath=" + data_root,
         "--glogStderrThreshold=ERROR"], stdout=log, stderr=subprocess.STDOUT)
    children.append(trkhost)
    for _ in range(200):
        if os.path.exists(bus) and os.path.exists(detect):
            break
        time.sleep(0.05)
    else:
        stop_all()
        sys.exit("soak: trkhost did not open its sockets; see " + log.name)

    devsim = os.path.join(build, "platform/devsim/devsim")
    quiet = subprocess.DEVNULL
    children.append(subprocess.Popen([devsim, "--bus", bus, "camera"], stdout=quiet, stderr=quiet))
    children.append(subprocess.Popen([devsim, "--bus", bus, "gimbal", "200"], stdout=quiet, stderr=quiet))

    commands = hub_commands(top)
    select_ids = {0x63, 0x64, 0x65, 0x66, 0x67}
    # Private-server byte strings: the seed frames of its fuzz target (after the two bytes of
    # fuzz parameters): a push switched on, a push frame, an empty request.
    corpus = os.path.join(top, "fuzz/Server/corpus")
    private_frames = [open(os.path.join(corpus, f), "rb").read()[2:] for f in sorted(os.listdir(corpus))]

    client = BusClient(bus)
    sent = {"hub": 0, "select": 0, "detect": 0, "private": 0, "garbage": 0, "reconnects": 0}
    stop = threading.Event()
    failures = []

    def drive():
        nonlocal client
        seq = 0
        turn = 0
        while not stop.is_set():
            turn += 1
            if client.closed:
                client.close()
                client = BusClient(bus)
                sent["reconnects"] += 1
            for cset, cid, _name, length in commands:
                for p in payloads(length, rnd):
                    seq += 1
                    ptype = 0x12 if seq % 3 else 0x10
                    client.send(orvi_frame(ptype, 5, 3, cset, cid, p, seq))
                    sent["select" if cid in select_ids else "hub"] += 1
                time.sleep(0.01)
                if stop.is_set():
                    return
            # Persons, then selections on them.
            boxes = []
            for _ in range(rnd.randrange(0, 5)):
                l, t = rnd.uniform(0, 0.7), rnd.uniform(0, 0.5)
                boxes.append([round(l, 3), round(t, 3), round(l + 0.2, 3), round(t + 0.4, 3)])
            detect_line(detect, (json.dumps(boxes) + "\n").encode())
            sent["detect"] += 1
            for b in boxes:
                cx, cy = (b[0] + b[2]) / 2, (b[1] + b[3]) / 2
                client.send(orvi_frame(0x12, 5, 3, 3, 0x63, struct.pack("<ff", cx, cy), seq))
                client.send(orvi_frame(0x12, 5, 3, 3, 0x65, struct.pack("<ffff", *b), seq))
                sent["select"] += 2
            client.send(orvi_frame(0x12, 5, 3, 3, 0x66, b"", seq))
            sent["select"] += 1
            # Private-server connections that push and disconnect.
            for _ in range(3):
                private_session(port, [rnd.choice(private_frames) for _ in range(rnd.randrange(1, 4))])
                sent["private"] += 1
            # A little garbage.
            if turn % 20 == 0:
                subprocess.run([devsim, "--bus", bus, "garbage"], stdout=quiet, stderr=quiet, timeout=60)
                detect_line(detect, b"[[0.1,0.1,nan,0.5]]\n{]\n\x00\xff\n")
                private_session(port, [bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 300)))])
                sent["garbage"] += 3

    def drive_safely():
        try:
            drive()
        except Exception as e:  # a client fault ends the run as a failure
            failures.append("client: %r" % (e,))
            stop.set()

    worker = threading.Thread(target=drive_safely, daemon=True)
    worker.start()

    start = time.time()
    rows = []
    prev_cpu, prev_t = proc_sample(trkhost.pid)[3], start
    print("soak: %g minutes, warm-up %g, bounds after warm-up: RSS +%d KB, files +%d, threads +%d, CPU +%g points"
          % (minutes, warmup, BOUND_RSS_KB, BOUND_FILES, BOUND_THREADS, BOUND_CPU_POINTS), flush=True)
    print("minute   rss_kb  files  threads  cpu_%   hub  select  detect  private  garbage  replies", flush=True)
    minute = 0
    while time.time() - start < minutes * 60 and not stop.is_set():
        time.sleep(min(60.0, max(0.0, start + (minute + 1) * 60 - time.time())))
        if trkhost.poll() is not None:
            failures.append("trkhost ended with status %d" % trkhost.returncode)
            break
        minute += 1
        rss, files, threads, cpu = proc_sample(trkhost.pid)
        now = time.time()
        pct = 100.0 * (cpu - prev_cpu) / (now - prev_t)
        prev_cpu, prev_t = cpu, now
        rows.append((minute, rss, files, threads, pct))
        print("%6d %8d %6d %8d %6.1f %5d %7d %7d %8d %8d %8d" % (minute, rss, files, threads, pct, sent["hub"],
              sent["select"], sent["detect"], sent["private"], sent["garbage"], client.replies), flush=True)
    stop.set()
    worker.join(timeout=30)
    alive = trkhost.poll() is None
    stop_all()
    log.close()

    base = [r for r in rows if r[0] > warmup]
    if alive and len(base) >= 2:
        b, e = base[0], base[-1]
        checks = [("RSS", e[1] - b[1], BOUND_RSS_KB, "KB"), ("open files", e[2] - b[2], BOUND_FILES, ""),
                  ("threads", e[3] - b[3], BOUND_THREADS, ""), ("CPU", e[4] - b[4], BOUND_CPU_POINTS, " points")]
        for what, grew, bound, unit in checks:
            verdict = "ok" if grew <= bound else "OVER"
            print("soak: %s grew %s%s from minute %d to %d (bound %s%s): %s" % (what, round(grew, 1), unit, b[0], e[0],
                                                                               bound, unit, verdict))
            if grew > bound:
                failures.append("%s grew beyond its bound" % what)
    elif alive:
        print("soak: too short to judge growth (needs two minutes after the warm-up)")
    if failures:
        print("soak: FAILED: " + "; ".join(failures) + " (service log kept: " + log.name + ")")
        shutil.rmtree(bin_root, ignore_errors=True)
        return 1
    print("soak: passed")
    shutil.rmtree(bin_root, ignore_errors=True)
    shutil.rmtree(data_root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
