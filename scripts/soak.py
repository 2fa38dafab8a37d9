#!/usr/bin/env python3
"""The soak run's driver (started by scripts/soak): runs trkhost with the simulated camera and
gimbal, keeps a client busy against it for the whole run, prints the service's resident
memory, open files, threads and CPU once a minute, and fails when any of them grew beyond its
bound after the warm-up minutes, or when the resident memory rises faster than a set rate
(a line fitted through the minutes after the warm-up).

The client, in turns, until the time is up:
  - every command of the hub's registration table (read from Device/AIStatusTable.cpp, so a
    new command is in the mix at once) with its own length, a wrong length, and non-finite
    floats in its float fields, as requests that want a reply and as notices; the preset
    commands name presets of a small fixed set of ids, so the preset table stays as it is;
  - detection lines for the simulated persons, then selections by point and by box on them;
  - private-server connections that switch pushing on, read a little and disconnect;
  - a little garbage: device-bus frames of every malformed kind (devsim garbage), bad
    detection lines, and junk bytes at the private server.
Beside it a second device connection changes settings and adds, names and removes presets of
the same fixed ids, all the time.

With --at-cap the preset table is first filled to the gimbal client's cap (3,275 presets, each
named), and the run then also fails when the resident memory goes above a set level.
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
# Slope of the resident memory: a least-squares line through the minutes after the warm-up
# (at least three of them) may rise by at most this much a minute.
BOUND_RSS_SLOPE_KB_PER_MIN = 64.0
# With --at-cap: the resident memory after the warm-up stays below this.
BOUND_RSS_AT_CAP_KB = 32 * 1024

# The preset ids the mix uses (added, named, triggered, removed): a small fixed set, so that
# the table holds what it held before the run, give or take these.
PRESET_IDS = list(range(8))
# Preset commands whose payload starts with a preset id.
PRESET_ID_COMMANDS = {0x30, 0x31, 0x33, 0x3D}
PRESET_CAP = 3275
PRESET_NAME_BYTES = 32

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


def payloads(length, rnd, cid=None):
    """The valid-length payload with plausible values, wrong lengths, and non-finite floats."""
    if length < 0:
        yield b""
        yield bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 24)))
        return
    floats = length // 4
    good = b"".join(struct.pack("<f", rnd.uniform(0.05, 0.95)) for _ in range(floats)) + bytes(length % 4)
    if length in (1, 2):
        good = bytes(rnd.randrange(3) for _ in range(length))
    if cid in PRESET_ID_COMMANDS:
        good = struct.pack("<i", rnd.choice(PRESET_IDS)) + good[4:]
    yield good
    yield good + b"\x01"
    yield good[:-1] if length else b"\x00\x00\x00"
    if floats:
        for bad in (float("nan"), float("inf"), float("-inf")):
            k = rnd.randrange(floats)
            yield good[: 4 * k] + struct.pack("<f", bad) + good[4 * k + 4 :]


def preset_name(i):
    return ("preset %04d " % i).encode().ljust(PRESET_NAME_BYTES, b".")


class BusClient:
    """A device on the bus (5 unless told): sends requests to the hub and drains whatever comes
    back, keeping the last reply's payload of each command id."""

    def __init__(self, path, device=5):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(orvi_frame(0x7F, 0, 0, 0, 0, bytes([device])))
        self.replies = 0  # every frame that came, pushes included
        self.answers = 0  # replies alone
        self.last = {}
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
                if n >= 16 and buf[8] & 1:  # a reply: keep its payload by command id
                    self.last[struct.unpack_from("<H", buf, 4 + 14)[0]] = buf[4 + 16 : 4 + n]
                    self.answers += 1
                buf = buf[4 + n :]
                self.replies += 1

    def wait_answers(self, count, timeout=120.0):
        """Waits until `count` replies (not pushes) have come since the connection opened."""
        end = time.time() + timeout
        while self.answers < count and time.time() < end and not self.closed:
            time.sleep(0.005)
        return self.answers >= count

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


def fill_presets(client, device):
    """Fills the preset table to its cap, each preset named; the number the service then lists."""
    seq = sent = 0
    for i in range(PRESET_CAP):
        pose = struct.pack("<iffff", i, 0.0, float(i % 61 - 30), float(i % 301 - 150), 1.0 + (i % 40) / 10.0)
        name = preset_name(i)
        for cid, payload in ((0x30, pose), (0x3C, struct.pack("<ii", i, len(name)) + name)):
            seq += 1
            client.send(orvi_frame(0x12, device, 3, 3, cid, payload, seq))
            sent += 1
        if sent - client.answers > 128 and not client.wait_answers(sent - 64):
            return -1
    seq += 1
    client.send(orvi_frame(0x12, device, 3, 3, 0x32, b"", seq))
    if not client.wait_answers(sent + 1):
        return -1
    listed = client.last.get(0x32, b"")
    return struct.unpack_from("<i", listed, 1)[0] if len(listed) >= 5 and listed[0] == 0 else -1


def churn(client, device, rnd, stop, counts):
    """The second connection: a settings change or a preset of the fixed ids added, named or
    removed every 100 ms, never more than 16 unanswered."""
    seq = 0
    answered = client.answers  # before the first change
    while not stop.is_set() and not client.closed:
        pid = rnd.choice(PRESET_IDS)
        name = preset_name(pid)
        cid, payload = rnd.choice([
            (0xA2, struct.pack("<i", rnd.randrange(1, 101))),
            (0x55, bytes([rnd.randrange(1, 7)])),
            (0x56, struct.pack("<f", rnd.uniform(-0.2, 0.2))),
            (0x30, struct.pack("<iffff", pid, 0.0, rnd.uniform(-30, 30), rnd.uniform(-150, 150), 1.0)),
            (0x3C, struct.pack("<ii", pid, len(name)) + name),
            (0x31, struct.pack("<i", pid)),
        ])
        seq += 1
        client.send(orvi_frame(0x12, device, 3, 3, cid, payload, seq))
        counts["churn"] += 1
        if counts["churn"] - (client.answers - answered) > 16:
            client.wait_answers(answered + counts["churn"] - 8, timeout=10.0)
        stop.wait(0.1)


def slope(points):
    """Least-squares slope of y over x."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0


def main():
    args = sys.argv[1:]
    at_cap = "--at-cap" in args
    args = [a for a in args if a != "--at-cap"]
    minutes = float(args[0])
    top, build = args[1], args[2]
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

    settings_peer = BusClient(bus, device=6)
    if at_cap:
        began = time.time()
        listed = fill_presets(settings_peer, 6)
        print("soak: preset table filled in %.0f s: %d presets listed, RSS %d KB"
              % (time.time() - began, listed, proc_sample(trkhost.pid)[0]), flush=True)
        if listed != PRESET_CAP:
            stop_all()
            sys.exit("soak: the preset table did not fill to %d (%d listed); see %s" % (PRESET_CAP, listed, log.name))

    client = BusClient(bus)
    sent = {"hub": 0, "select": 0, "detect": 0, "private": 0, "garbage": 0, "reconnects": 0, "churn": 0}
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
                for p in payloads(length, rnd, cid):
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
    churner = threading.Thread(target=churn, args=(settings_peer, 6, random.Random(25), stop, sent), daemon=True)
    churner.start()

    start = time.time()
    rows = []
    prev_cpu, prev_t = proc_sample(trkhost.pid)[3], start
    print("soak: %g minutes%s, warm-up %g, bounds after warm-up: RSS +%d KB and a slope of at most %g KB/min%s, "
          "files +%d, threads +%d, CPU +%g points"
          % (minutes, " at the preset cap" if at_cap else "", warmup, BOUND_RSS_KB, BOUND_RSS_SLOPE_KB_PER_MIN,
             ", below %d KB" % BOUND_RSS_AT_CAP_KB if at_cap else "", BOUND_FILES, BOUND_THREADS, BOUND_CPU_POINTS),
          flush=True)
    print("minute   rss_kb  files  threads  cpu_%    hub  select  detect  private  garbage  settings  replies",
          flush=True)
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
        print("%6d %8d %6d %8d %6.1f %6d %7d %7d %8d %8d %9d %8d" % (minute, rss, files, threads, pct, sent["hub"],
              sent["select"], sent["detect"], sent["private"], sent["garbage"], sent["churn"],
              client.replies + settings_peer.replies), flush=True)
    stop.set()
    worker.join(timeout=30)
    churner.join(timeout=30)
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
    if alive and len(base) >= 3:
        rate = slope([(r[0], r[1]) for r in base])
        verdict = "ok" if rate <= BOUND_RSS_SLOPE_KB_PER_MIN else "OVER"
        print("soak: RSS slope %+.1f KB/min over minutes %d to %d (bound %g KB/min): %s"
              % (rate, base[0][0], base[-1][0], BOUND_RSS_SLOPE_KB_PER_MIN, verdict))
        if rate > BOUND_RSS_SLOPE_KB_PER_MIN:
            failures.append("RSS rises faster than its bound")
    elif alive:
        print("soak: too short to fit a slope (needs three minutes after the warm-up)")
    if alive and at_cap and base:
        top_rss = max(r[1] for r in base)
        verdict = "ok" if top_rss < BOUND_RSS_AT_CAP_KB else "OVER"
        print("soak: RSS at most %d KB after the warm-up at the preset cap (bound %d KB): %s"
              % (top_rss, BOUND_RSS_AT_CAP_KB, verdict))
        if top_rss >= BOUND_RSS_AT_CAP_KB:
            failures.append("RSS above its level at the preset cap")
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
