#!/usr/bin/env python3
"""Opens a report page in headless Chromium and prints what a person would see, as JSON.

usage: browser_check.py CHROMIUM PAGE SCREENSHOT

Drives the browser through its DevTools protocol (devtools.py, standard library only): loads the
page, waits for its script to say it is ready, gathers every console error and uncaught
exception, saves a screenshot of the whole page, measures how much is drawn inside the plot and the
first thumbnail where the page lays them out, then presses the right arrow key on the focused frame
slider and reports the frame label before and after, and whether the big frame view changed."""

import json
import os
import sys
import time

# The module beside this script is imported from the source tree, which must stay as it is.
sys.dont_write_bytecode = True
from devtools import Browser, DEADLINE_S, console_errors, decode_png


def share_unlike(rows, background):
    """The share of pixels that are not the background colour."""
    pixels = [pixel for row in rows for pixel in row]
    return sum(1 for pixel in pixels if pixel != background) / max(1, len(pixels))


def share_near(rows, colour):
    """The share of pixels within a few steps of `colour` on every channel, as antialiasing
    leaves a line's own colour."""
    pixels = [pixel for row in rows for pixel in row]
    near = sum(1 for pixel in pixels if all(abs(a - b) <= 24 for a, b in zip(pixel, colour)))
    return near / max(1, len(pixels))


def main():
    chromium, page, screenshot_path = sys.argv[1:4]
    with Browser(chromium, 1100, 1000) as browser:
        devtools = browser.devtools
        started = time.monotonic()
        devtools.call("Page.navigate", url="file://" + os.path.abspath(page))
        devtools.wait_for_event("Page.loadEventFired")
        while devtools.evaluate("window.reportReady === true") is not True:
            if time.monotonic() > started + DEADLINE_S:
                raise RuntimeError("the page never said it was ready")
            time.sleep(0.02)
        ready_ms = (time.monotonic() - started) * 1000

        layout = devtools.evaluate("""JSON.stringify(Object.fromEntries(
            [["plot", "#plot"], ["thumbnail", "#strip canvas"], ["view", "#view"]].map(([name, css]) => {
                const element = document.querySelector(css), r = element.getBoundingClientRect();
                return [name, {x: r.x + window.scrollX + element.clientLeft,
                               y: r.y + window.scrollY + element.clientTop,
                               width: element.clientWidth, height: element.clientHeight}];
            })))""")
        rects = json.loads(layout)
        with open(screenshot_path, "wb") as out:
            out.write(devtools.screenshot())
        plot = decode_png(devtools.screenshot(rects["plot"]))
        thumbnail = decode_png(devtools.screenshot(rects["thumbnail"]))
        view_before = devtools.screenshot(rects["view"])

        label = "document.getElementById('frame-label').textContent"
        label_before = devtools.evaluate(label)
        devtools.evaluate("document.getElementById('slider').focus()")
        for kind in ("keyDown", "keyUp"):
            devtools.call("Input.dispatchKeyEvent", type=kind, key="ArrowRight", code="ArrowRight",
                          windowsVirtualKeyCode=39, nativeVirtualKeyCode=39)
        label_after = devtools.evaluate(label)
        view_after = devtools.screenshot(rects["view"])

        print(json.dumps({
            "ready_ms": ready_ms,
            "console_errors": console_errors(devtools.events),
            "rects": rects,
            # The plot is drawn on white, the frames on black.
            "plot_drawn": share_unlike(plot, (255, 255, 255)),
            # In the colours of the legend: fullness, rate, underflow and refusal marks.
            "plot_fullness": share_near(plot, (0, 102, 204)),
            "plot_rate": share_near(plot, (238, 136, 0)),
            "plot_underflows": share_near(plot, (204, 0, 0)),
            "plot_refusals": share_near(plot, (153, 0, 153)),
            "thumbnail_drawn": share_unlike(thumbnail, (0, 0, 0)),
            "label_before": label_before,
            "label_after": label_after,
            "view_changed": decode_png(view_before) != decode_png(view_after),
        }))


main()
