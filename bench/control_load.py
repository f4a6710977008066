#!/usr/bin/env python3
"""The control API's cost to a streaming client: a client plays 100 000 points a second for S
seconds, once alone and once while 1000 requests a second (GET /dacs, and a fault set and ended)
reach the control API; prints each session's frame rate from its frames.csv and their ratio.

    cmake/netns-exec bench/control_load.py build/ci [SECONDS]
"""
import csv
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
emulator_path = os.path.join(build, "apps/dac-emulator/dac-emulator")
client_path = os.path.join(build, "apps/dac-client/dac-client")


def frame_rate(folder):
    with open(os.path.join(folder, "frames.csv")) as file:
        times = [float(row["time_s"]) for row in csv.DictReader(file)]
    # Over the frames once playing began, to leave out the prepare and the first fill.
    times = times[len(times) // 10:]
    return (len(times) - 1) / (times[-1] - times[0])


def hammer(port, rate, stop, counts):
    connection = http.client.HTTPConnection("127.0.0.1", port)
    period = 1 / rate
    next_time = time.monotonic()
    n = 0
    while not stop.is_set():
        if n % 100 == 0:
            connection.request("POST", "/dacs/1/faults", '{"event": "over-temperature", "on": false}')
        else:
            connection.request("GET", "/dacs")
        response = connection.getresponse()
        response.read()
        counts[response.status] = counts.get(response.status, 0) + 1
        n += 1
        next_time += period
        delay = next_time - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def run(load):
    with tempfile.TemporaryDirectory() as folder:
        emulator = subprocess.Popen(
            [emulator_path, "--broadcast-address", "127.0.0.1", "--capacity", "20000",
             "--record", folder, "--sessions", "1", "--control", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = emulator.stdout.readline()
        port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
        stop = threading.Event()
        counts = {}
        threads = [threading.Thread(target=hammer, args=(port, 1000, stop, counts))] if load else []
        for thread in threads:
            thread.start()
        started = time.monotonic()
        subprocess.run([client_path, "play", "127.0.0.1", "--pattern", "circle", "--rate", "100000",
                        "--seconds", str(seconds)], stdout=subprocess.DEVNULL, check=True)
        elapsed = time.monotonic() - started
        stop.set()
        for thread in threads:
            thread.join()
        _, _, usage = os.wait4(emulator.pid, 0)
        sessions = [entry for entry in os.listdir(folder) if entry.startswith("0001-")]
        session = os.path.join(folder, sessions[0])
        rate = frame_rate(session)
        with open(os.path.join(session, "report.json")) as file:
            report = json.load(file)
        requests = sum(counts.values())
        print(f"{'with' if load else 'without'} requests: {rate:.3f} frames/s, "
              f"{report['frames']['underflowed']} underflowed, "
              f"emulator CPU {usage.ru_utime + usage.ru_stime:.2f} s, "
              f"{requests / elapsed:.0f} requests/s {counts}")
        return rate


alone = run(False)
loaded = run(True)
print(f"ratio {loaded / alone:.5f} ({(loaded / alone - 1) * 100:+.3f}%)")
