#!/usr/bin/env python3
"""The live view of a rig in headless Chromium, end to end: run inside a private network namespace.

usage: live_view_check.py EMULATOR CLIENT
       live_view_check.py EMULATOR CLIENT --picture FILE

Runs `dac-emulator --dacs 4 --control 127.0.0.1:0`, opens its page, and checks what a person would
see: the tiles laid out and labelled as the window's; `dac-client play` streaming the square and
then the circle pattern to DAC 2 shows in tile 2 where the exact view puts their lines, scaled to
the tile, with the other tiles dark; an emergency stop from the client turns tile 2's band red
(the delays are printed) until the client clears it; the plot shows DAC 2's fullness; the fault
buttons and keys reach DAC 2 alone, as the control API's state shows; and no console error or
uncaught exception all along. Exits 77 where no Chromium is installed.

With --picture, writes a screenshot of the page with a figure in each tile instead."""

import http.client
import json
import math
import os
import re
import subprocess
import sys
import threading
import time

# The module beside this script is imported from the source tree, which must stay as it is.
sys.dont_write_bytecode = True
from devtools import Browser, console_errors, decode_png, end_process, find_chromium

SKIPPED = 77
# Deadlines that hold on a busy machine under a sanitizer; the figures printed show the real times.
DEADLINE_S = 30
BAND_DEADLINE_S = 5
WINDOW = (1280, 860)
DACS = 4
# The square pattern of `dac-client play`: a white square and a cyan one inside it, centred, their
# sides at these distances from the centre in DAC units, the beam dark between them.
SQUARES = ((24000, (255, 255, 255)), (12000, (0, 255, 255)))
# Frames of 1000 points at the emulator's 60 frames a second: each holds the whole pattern more
# than once, so every line is in every frame wherever the frame begins.
RATE = 60000
BAND_RED = (204, 0, 0)
DAC_2_PLOT = (238, 136, 0)
# The faults that the fault rows switch on and off; a link down and a stall run their time out.
INTERLOCK_AND_HEAT = ("interlock", "over-temperature")


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def wait_until(condition, what, timeout=DEADLINE_S, pause=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CheckFailed(f"{what}: not within {timeout} s")
        time.sleep(pause)


class Program:
    """A child whose standard output and error are read as they come, so that it never blocks."""

    def __init__(self, argv):
        self.argv = argv
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = []
        self.lock = threading.Lock()
        for stream in (self.process.stdout, self.process.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def running(self):
        return self.process.poll() is None

    def stop(self):
        end_process(self.process)


class Rig:
    """The program with four DACs on 127.0.0.1 to 127.0.0.4 and its control API on a free port."""

    def __init__(self, emulator):
        self.program = Program([emulator, "--broadcast-address", "127.0.0.1", "--dacs", str(DACS),
                                "--control", "127.0.0.1:0"])

        def port():
            check(self.program.running(), f"the emulator ended: {self.program.output()}")
            for line in self.program.output():
                found = re.search(r"Control API on http://127\.0\.0\.1:(\d+)/", line)
                if found:
                    return int(found.group(1))
            return None

        self.port = wait_until(port, "the emulator's control API line")
        self.url = f"http://127.0.0.1:{self.port}/"

    def request(self, method, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE_S)
        try:
            connection.request(method, path)
            response = connection.getresponse()
            body = response.read()
            check(response.status == 200, f"{method} {path}: {response.status} {body!r}")
            return json.loads(body)
        finally:
            connection.close()

    def dac(self, number):
        return self.request("GET", "/dacs")[number - 1]


class Page:
    """The live view in the browser, with where it lays out each tile."""

    def __init__(self, browser, url):
        self.devtools = browser.devtools
        started = time.monotonic()
        self.devtools.call("Page.navigate", url=url)
        self.devtools.wait_for_event("Page.loadEventFired")
        wait_until(lambda: self.devtools.evaluate("window.liveViewReady === true"),
                   "the page saying it is ready")
        self.ready_s = time.monotonic() - started

    def rect(self, css, index=0):
        """Where the `index`th element that `css` selects is, in CSS pixels of the page."""
        return self.devtools.evaluate(f"""(() => {{
            const r = document.querySelectorAll({json.dumps(css)})[{index}].getBoundingClientRect();
            return {{x: r.x, y: r.y, width: r.width, height: r.height}};
        }})()""")

    def text(self, css, index=0):
        return self.devtools.evaluate(
            f"document.querySelectorAll({json.dumps(css)})[{index}].textContent")

    def pixels(self, rect):
        return decode_png(self.devtools.screenshot(rect))

    def click(self, rect):
        x, y = rect["x"] + rect["width"] / 2, rect["y"] + rect["height"] / 2
        for kind in ("mousePressed", "mouseReleased"):
            self.devtools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                               clickCount=1)

    def press(self, key):
        """The key as the browser's keyboard sends it to the page."""
        for kind in ("keyDown", "keyUp"):
            self.devtools.call("Input.dispatchKeyEvent", type=kind, key=key.lower(), text=key.lower(),
                               code="Key" + key.upper(), windowsVirtualKeyCode=ord(key.upper()))

    def click_button(self, words):
        # A button's words follow the key it shares with the window, if any.
        index = self.devtools.evaluate(f"""[...document.querySelectorAll("#faults button")]
            .findIndex((b) => b.lastChild.textContent === {json.dumps(words)})""")
        check(index >= 0, f"no fault button {words!r}")
        self.click(self.rect("#faults button", index))


def exact_view_pixel(x, y, width, height):
    """Where the exact view puts DAC position (x, y) in a picture `width` by `height` pixels."""
    return width / 2 + x / 32767 * width / 2, height / 2 - y / 32767 * height / 2


def brightest_near(rows, at, reach):
    """The brightest pixel within `reach` pixels of `at`, as antialiasing may spread a line."""
    column, row = int(at[0]), int(at[1])
    around = [rows[r][c] for r in range(row - reach, row + reach + 1)
              for c in range(column - reach, column + reach + 1)
              if 0 <= r < len(rows) and 0 <= c < len(rows[0])]
    return max(around, key=sum)


def near(pixel, colour, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def square_samples():
    """Positions on the lit sides of both squares with their colours, and dark positions: the
    centre, between the squares, outside them, and on the dark move from one to the other."""
    lit = []
    for half, colour in SQUARES:
        for along in (-half // 2, 0, half // 2):
            lit += [((half, along), colour), ((-half, along), colour),
                    ((along, half), colour), ((along, -half), colour)]
    dark = [(0, 0), (18000, 0), (-18000, 0), (0, 18000), (0, -18000), (-18000, -18000),
            (28000, 28000), (-28000, 28000), (30000, 0), (0, -30000)]
    return lit, dark


def circle_samples():
    """The circle pattern's six pure colours, which tell up from down, left from right and red
    from blue: red at angle 0, then yellow, green, cyan, blue and magenta anticlockwise, on a
    circle of 156 points. Each is sampled on the line from the point after its own, coloured a 26th
    of the way on to the next colour, since red's own point is the circle's last and leads nowhere."""
    radius, count = 24000, 156
    lit = []
    for sixth, colour in enumerate([(255, 0, 0), (255, 255, 0), (0, 255, 0), (0, 255, 255),
                                    (0, 0, 255), (255, 0, 255)]):
        angle = 2 * math.pi * (sixth * count // 6 + 1.5) / count
        middle = radius * math.cos(math.pi / count)
        lit.append(((middle * math.cos(angle), middle * math.sin(angle)), colour))
    return lit, [(0, 0), (12000, 0), (-12000, 0), (30000, 30000), (-30000, -30000)]


def whole(rect):
    return {key: round(value) for key, value in rect.items()}


def check_layout(page):
    """Two by two, filled along rows, tile 2 top right, its picture filling the tile below its
    label: the DAC's range stretched to the tile, as the window's exact view does."""
    tiles = [page.rect("#tiles .tile", k) for k in range(DACS)]
    check(tiles[1]["x"] >= tiles[0]["x"] + tiles[0]["width"] and abs(tiles[1]["y"] - tiles[0]["y"]) < 1
          and tiles[2]["y"] >= tiles[0]["y"] + tiles[0]["height"], f"tiles laid out as {tiles}")
    picture, canvas = page.rect("#tiles .picture", 1), page.rect("#tiles canvas", 1)
    check(abs(canvas["width"] - picture["width"]) <= 1
          and abs(canvas["height"] - picture["height"]) <= 1,
          f"tile 2's picture {canvas} in {picture}")


def check_figure_in_tile_2(page, pattern, lit, dark):
    """`pattern` is drawn in tile 2 as the exact view maps it onto tile 2's picture: lit in the
    `lit` positions' colours and dark at the `dark` ones, the other tiles dark."""
    canvas = page.rect("#tiles canvas", 1)
    width, height = round(canvas["width"]), round(canvas["height"])

    def drawn():
        rows = page.pixels(whole(canvas))
        return rows if all(near(brightest_near(rows, exact_view_pixel(x, y, width, height), 1), colour)
                           for (x, y), colour in lit) else None

    try:
        rows = wait_until(drawn, f"the {pattern} pattern's lines in tile 2", pause=0.1)
    except CheckFailed:
        rows = page.pixels(whole(canvas))
        seen = [((x, y), brightest_near(rows, exact_view_pixel(x, y, width, height), 1), colour)
                for (x, y), colour in lit]
        raise CheckFailed(f"the {pattern} pattern in tile 2: (position, seen, expected) {seen}")
    for x, y in dark:
        pixel = brightest_near(rows, exact_view_pixel(x, y, width, height), 2)
        check(max(pixel) <= 16, f"tile 2 at DAC position ({x}, {y}) is lit: {pixel}")
    for k in (0, 2, 3):
        rows = page.pixels(whole(page.rect("#tiles canvas", k)))
        lit_pixels = sum(1 for row in rows for pixel in row if max(pixel) > 16)
        check(lit_pixels == 0, f"tile {k + 1} has {lit_pixels} lit pixels with no client")
    print(f"tile 2: the {pattern} pattern's {len(lit)} sampled line positions lit in their colours, "
          f"{len(dark)} dark positions dark, in a picture {width} by {height} px; tiles 1, 3, 4 dark")


def band_is_red(page, index):
    """Whether most of the band's place at the top of tile `index`'s picture is the band's red."""
    picture = page.rect("#tiles .picture", index)
    rows = page.pixels(whole(dict(picture, height=25)))
    pixels = [pixel for row in rows for pixel in row]
    return sum(1 for pixel in pixels if near(pixel, BAND_RED)) > 0.5 * len(pixels)


class EmergencyStopWatch:
    """Polls the control API for the moment DAC 2's light engine goes into an emergency stop."""

    def __init__(self, rig):
        self.rig = rig
        self.stopped_at = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        while not self.done.is_set():
            if self.rig.dac(2)["light_engine"] == "EmergencyStop":
                self.stopped_at = time.monotonic()
                return
            time.sleep(0.005)

    def stop(self):
        self.done.set()
        self.thread.join()


def measure_emergency_stop(rig, page, client, round_number):
    """Seconds from the DAC's emergency stop, as the control API first shows it, to the first
    screenshot with tile 2's band red; then the band must go once the client clears the stop."""
    watch = EmergencyStopWatch(rig)
    program = Program([client, "play", "127.0.0.2", "--pattern", "square", "--rate", str(RATE),
                       "--estop-after", "1", "--seconds", "4"])
    try:
        deadline = time.monotonic() + DEADLINE_S
        while not band_is_red(page, 1):
            check(time.monotonic() < deadline, f"round {round_number}: no red band on tile 2 within "
                  f"{DEADLINE_S} s; the client said {program.output()}")
        seen_at = time.monotonic()
        wait_until(lambda: watch.stopped_at, "the emergency stop in the control API's state")
        delay = seen_at - watch.stopped_at
        check(delay <= BAND_DEADLINE_S, f"round {round_number}: the band came {delay:.3f} s after "
              f"the emergency stop")
        check(not band_is_red(page, 0), "tile 1 has a red band too")
        check("light engine emergency stop" in page.text("#tiles .label", 1), "tile 2's label: "
              + page.text("#tiles .label", 1))
        wait_until(lambda: program.process.poll() is not None, "the client ending")
        check(program.process.returncode == 0, f"the client ended with {program.process.returncode}:"
              f" {program.output()}")
        wait_until(lambda: not band_is_red(page, 1), "tile 2's band going after the clear",
                   pause=0.05)
        return delay
    finally:
        watch.stop()
        program.stop()


def check_plot_of_tile_2(page):
    """The plot draws the selected DAC 2's fullness in its colour: fed by the client, above the
    plot's bottom quarter, where a fullness of 0 or no line at all would leave none."""
    plot = whole(page.rect("#plot"))

    def raised():
        rows = page.pixels(plot)
        return sum(1 for row in rows[:len(rows) * 3 // 4] for pixel in row if near(pixel, DAC_2_PLOT))

    wait_until(lambda: raised() > 20, "DAC 2's fullness in the plot above its bottom quarter",
               pause=0.1)


def fault_in_force(dac, event):
    return next((fault for fault in dac["faults"] if fault["event"] == event), None)


def check_fault_buttons(rig, page, client):
    """Each fault button, clicked on the selected tile 2, reaches DAC 2 and no other DAC."""
    program = Program([client, "play", "127.0.0.2", "--pattern", "square", "--rate", str(RATE),
                       "--seconds", "60"])
    try:
        wait_until(lambda: rig.dac(2)["client"], "dac-client on DAC 2")
        page.click(page.rect("#tiles .label", 1))
        wait_until(lambda: page.text("#selected-title") == "DAC 2 at 127.0.0.2",
                   "tile 2 selected by a click")
        interlock = {"event": "interlock", "open": True}
        heat = {"event": "over-temperature", "on": True}

        def in_force(*expected):
            return lambda dac: [f for f in dac["faults"] if f["event"] in INTERLOCK_AND_HEAT] == list(expected)

        def counting_down(event, seconds):
            return lambda dac: 0 < (fault_in_force(dac, event) or {"seconds": 0})["seconds"] <= seconds

        def sessions_ended():
            return len(rig.request("GET", "/dacs/2/sessions")["sessions"])

        check_plot_of_tile_2(page)
        ended_before = sessions_ended()
        # A click on a button or the window's key, the button's words, what DAC 2's state then
        # shows, and what the page says is in force. In this order, since the keys I and O switch
        # over what is in force, and a reset or a link down drops the client.
        rows = [
            ("click", "open interlock", in_force(interlock), "in force: interlock open"),
            ("click", "close interlock", in_force(), "no fault in force"),
            ("click", "over-temperature on", in_force(heat), "in force: over-temperature on"),
            ("click", "over-temperature off", in_force(), "no fault in force"),
            ("key I", "open interlock", in_force(interlock), "in force: interlock open"),
            ("key O", "over-temperature on", in_force(interlock, heat),
             "in force: interlock open, over-temperature on"),
            ("key I", "close interlock", in_force(heat), "in force: over-temperature on"),
            ("click", "open interlock", in_force(interlock, heat),
             "in force: interlock open, over-temperature on"),
            ("click", "end every fault", in_force(), "no fault in force"),
            ("click", "reset", lambda dac: sessions_ended() > ended_before, None),
            ("click", "stall 3 s", counting_down("stall", 3), "in force: stall for "),
            ("click", "link down 5 s", counting_down("link-down", 5), "link down for "),
        ]
        for how, words, shown, page_says in rows:
            if how == "click":
                page.click_button(words)
            else:
                page.press(how[-1])
            wait_until(lambda: shown(rig.dac(2)), f"{how} {words!r} in DAC 2's state", pause=0.05)
            # Said "sending" from the click on, then what the control API answered.
            wait_until(lambda: page.text("#fault-answer") != f"DAC 2: {words}: sending",
                       f"the control API's answer to {words!r}")
            answer = page.text("#fault-answer")
            check(answer == f"DAC 2: {words}: applied", f"after {how} the page says {answer!r}")
            if page_says:
                wait_until(lambda: page_says in page.text("#selected-faults"),
                           f"the page showing {page_says!r} after {how} {words!r}")
        for number in (1, 3, 4):
            check(rig.dac(number)["faults"] == [], f"DAC {number} has faults {rig.dac(number)}")
        print(f"fault buttons and keys: {len(rows)} presses on tile 2 each reached DAC 2, none another DAC")
    finally:
        program.stop()


def run_checks(emulator, client, chromium):
    rig = Rig(emulator)
    try:
        with Browser(chromium, *WINDOW) as browser:
            page = Page(browser, rig.url)
            labels = [page.text("#tiles .label", k) for k in range(DACS)]
            check(labels == [f"{k}  DAC 127.0.0.{k}  no client  light engine ready"
                             for k in range(1, DACS + 1)], f"tile labels {labels}")
            print(f"page ready in {page.ready_s:.3f} s with {DACS} tiles")

            check_layout(page)
            for pattern, (lit, dark) in (("square", square_samples()), ("circle", circle_samples())):
                streaming = Program([client, "play", "127.0.0.2", "--pattern", pattern, "--rate",
                                     str(RATE), "--seconds", "60"])
                try:
                    check_figure_in_tile_2(page, pattern, lit, dark)
                    wait_until(lambda: re.fullmatch(
                        r"2  DAC 127\.0\.0\.2  client 127\.0\.0\.1:\d+  light engine ready",
                        page.text("#tiles .label", 1)), "tile 2 labelled with its client")
                    wait_until(lambda: f"point rate {RATE}/s" in page.text("#tiles .figures", 1),
                               "tile 2's point rate")
                finally:
                    streaming.stop()
                wait_until(lambda: rig.dac(2)["client"] is None, "the client gone from DAC 2")

            delays = [measure_emergency_stop(rig, page, client, n) for n in range(1, 4)]
            print("emergency stop to red band on tile 2: "
                  + ", ".join(f"{delay:.3f} s" for delay in delays)
                  + f" ({sum(1 for d in delays if d <= 0.5)} of {len(delays)} within 0.5 s)")

            check_fault_buttons(rig, page, client)

            viewer = re.fullmatch(r"this view: (\d+) frames sent, (\d+) frames missed",
                                  page.text("#viewer"))
            check(viewer and int(viewer.group(1)) > 0, f"the viewer's figures: {page.text('#viewer')}")
            print(f"this viewer: {viewer.group(1)} frames sent, {viewer.group(2)} missed")
            errors = console_errors(page.devtools.events)
            check(errors == [], f"console errors: {errors}")
            check(rig.program.running(), f"the emulator ended: {rig.program.output()}")
        # SIGTERM ends it cleanly, with a viewer gone and no sanitizer report.
        rig.program.stop()
        check(rig.program.process.returncode == 0, f"the emulator ended with "
              f"{rig.program.process.returncode}: {rig.program.output()[-20:]}")
    finally:
        rig.program.stop()


def make_picture(emulator, client, chromium, picture):
    """The page with a figure in each tile, tile 4's DAC in an emergency stop, 8 s of plot."""
    rig = Rig(emulator)
    clients = []
    try:
        with Browser(chromium, *WINDOW) as browser:
            page = Page(browser, rig.url)
            for number, pattern, extra in ((1, "circle", []), (2, "square", []),
                                           (3, "grid", []), (4, "bars", ["--estop-after", "3"])):
                clients.append(Program([client, "play", f"127.0.0.{number}", "--pattern", pattern,
                                        "--seconds", "60"] + extra))
            page.click(page.rect("#tiles .label", 1))
            wait_until(lambda: band_is_red(page, 3), "tile 4's band", pause=0.2)
            wait_until(lambda: (rig.dac(1)["session"] or {"duration_s": 0})["duration_s"] >= 8,
                       "8 s of the plot", pause=0.2)
            with open(picture, "wb") as out:
                out.write(page.devtools.screenshot())
            check(console_errors(page.devtools.events) == [], "console errors")
    finally:
        for program in clients:
            program.stop()
        rig.program.stop()


def main():
    arguments = sys.argv[1:]
    if len(arguments) not in (2, 4) or (len(arguments) == 4 and arguments[2] != "--picture"):
        sys.exit(__doc__)
    chromium = find_chromium()
    if chromium is None:
        print("skipped: no chromium installed (scripts/install-deps --test installs it)")
        sys.exit(SKIPPED)
    emulator, client = (os.path.abspath(path) for path in arguments[:2])
    try:
        if len(arguments) == 4:
            make_picture(emulator, client, chromium, arguments[3])
        else:
            run_checks(emulator, client, chromium)
    except CheckFailed as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)


main()
