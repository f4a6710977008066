#!/usr/bin/env python3
"""The live view's cost to a rig: 4 DACs, each with a client playing 100 000 points a second for S
seconds, once with nobody watching and once with 10 viewers of /live, one of which never reads;
prints each DAC's frame rate (from its frames.csv) and underflows, what each viewer was sent, the
program's CPU seconds in each run and so the CPU each viewer costs, and how long the program took
to end on SIGTERM with the viewers still connected.

    cmake/netns-exec bench/live_view_load.py build/ci [SECONDS]
"""
import csv
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
emulator_path = os.path.join(build, "apps/dac-emulator/dac-emulator")
client_path = os.path.join(build, "apps/dac-client/dac-client")
DACS = 4
VIEWERS = 10
FRAME_EVENT = b"event: frame\n"


def frame_rate(folder):
    with open(os.path.join(folder, "frames.csv")) as file:
        times = [float(row["time_s"]) for row in csv.DictReader(file)]
    # Over the frames once playing began, to leave out the prepare and the first fill.
    times = times[len(times) // 10:]
    return (len(times) - 1) / (times[-1] - times[0])


def request_live(port):
    connection = socket.create_connection(("127.0.0.1", port))
    connection.sendall(b"GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return connection


def watch(port, stop, counts, index):
    connection = request_live(port)
    connection.settimeout(0.5)
    tail = b""
    frames = 0
    while not stop.is_set():
        try:
            data = connection.recv(1 << 20)
        except socket.timeout:
            continue
        if not data:
            break
        # An event's name may be cut between two reads.
        frames += (tail + data).count(FRAME_EVENT)
        tail = data[-(len(FRAME_EVENT) - 1):]
    counts[index] = frames
    connection.close()


def run(viewers):
    with tempfile.TemporaryDirectory() as folder:
        emulator = subprocess.Popen(
            [emulator_path, "--broadcast-address", "127.0.0.1", "--dacs", str(DACS),
             "--capacity", "20000", "--record", folder, "--control", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = emulator.stdout.readline()
        port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
        stop = threading.Event()
        counts = {}
        threads = [threading.Thread(target=watch, args=(port, stop, counts, n))
                   for n in range(viewers - 1)]
        for thread in threads:
            thread.start()
        stalled = []
        if viewers:
            stalled.append(socket.socket())
            stalled[0].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled[0].connect(("127.0.0.1", port))
            stalled[0].sendall(b"GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        clients = [subprocess.Popen(
            [client_path, "play", f"127.0.0.{k}", "--pattern", "circle", "--rate", "100000",
             "--capacity", "20000", "--seconds", str(seconds)], stdout=subprocess.DEVNULL)
            for k in range(1, DACS + 1)]
        for client in clients:
            client.wait()
        # Ended with the viewers still there.
        ending = time.monotonic()
        emulator.send_signal(signal.SIGTERM)
        _, _, usage = os.wait4(emulator.pid, 0)
        ended_in = time.monotonic() - ending
        stop.set()
        for thread in threads:
            thread.join()
        cpu = usage.ru_utime + usage.ru_stime
        print(f"{viewers} viewers: emulator CPU {cpu:.2f} s, ended {ended_in * 1000:.0f} ms "
              f"after SIGTERM")
        for k in range(1, DACS + 1):
            root = os.path.join(folder, f"127.0.0.{k}")
            session = os.path.join(root, [e for e in os.listdir(root) if e.startswith("0001-")][0])
            with open(os.path.join(session, "report.json")) as file:
                report = json.load(file)
            print(f"  DAC {k}: {frame_rate(session):.3f} frames/s, "
                  f"{report['frames']['underflowed']} underflowed")
        if counts:
            sent = [counts[n] for n in sorted(counts)]
            print(f"  frames received by each reading viewer, {seconds:g} s: {sent} "
                  f"({min(sent) / seconds / DACS:.1f} to {max(sent) / seconds / DACS:.1f} "
                  f"a second per DAC)")
        return cpu


alone = run(0)
watched = run(VIEWERS)
print(f"CPU per viewer: {(watched - alone) / VIEWERS / seconds * 100:.2f}% of a core "
      f"({(watched - alone) / VIEWERS:.3f} s over {seconds:g} s)")
