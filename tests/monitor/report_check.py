#!/usr/bin/env python3
"""The bundle's report.html in a real browser: headless Chromium loads it from a bundle of the
built-in laptop's scenario, and this script, speaking the DevTools protocol over a pipe, reads
its DOM (the endpoint rows, one mark per callback of run.jsonl, the form factor of the lanes at
chosen times), takes a screenshot and checks that it is not blank, and checks that the page
logged no error.

    report_check.py --monitor ostrel-monitor --work DIR [--docs PATH]

Chromium is the one on PATH (chromium, chromium-browser), or OSTREL_CHROMIUM. Prints
"SKIPPED: ..." and exits 0 when there is none. The screenshot is DIR/report.png; with
OSTREL_UPDATE_DOCS=1 in the environment it is copied to the --docs PATH as well.
"""

import argparse
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

TIMEOUT = 60  # seconds for the whole browser session; a hang fails instead of stalling CI


class Browser:
    """Chromium with --remote-debugging-pipe: JSON messages, each ended by a NUL byte, on the
    browser's file descriptors 3 (to it) and 4 (from it)."""

    def __init__(self, executable, profile):
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-extensions", "--hide-scrollbars", "--user-data-dir=" + profile,
                 "--remote-debugging-pipe", "about:blank"]
        # Chromium refuses to start as root with its sandbox; a user's run keeps the sandbox.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")

        def descriptors():
            # Through spare numbers first: either end may already be 3 or 4.
            reading, writing = os.dup(to_browser_read), os.dup(from_browser_write)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        self._process = subprocess.Popen([executable] + flags, preexec_fn=descriptors, pass_fds=(3, 4),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, close_fds=True)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._buffer = b""
        self._next = 0
        self.events = []
        self._stderr = []
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self._process.stderr:
            self._stderr.append(line.decode("utf-8", "replace"))

    def stderr(self):
        return "".join(self._stderr[-40:])

    def _read(self, deadline):
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("Chromium did not answer in time")
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe:\n" + self.stderr())
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, deadline=None):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = deadline or time.monotonic() + TIMEOUT
        while True:
            answer = self._read(deadline)
            if answer.get("id") == self._next:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def wait_for(self, method, deadline):
        while True:
            for event in self.events:
                if event.get("method") == method:
                    return event
            self.events.append(self._read(deadline))

    def close(self):
        try:
            self.call("Browser.close", deadline=time.monotonic() + 10)
        except Exception:  # noqa: BLE001 - it may be gone already
            pass
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)


def png_pixels(data):
    """Width, height and rows of RGB(A) bytes of an 8-bit truecolour PNG (what Chromium writes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("a PNG of another kind: depth %d, colour type %d" % (depth, colour))
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


# Read in the page: what the report shows, as the DOM has it.
PAGE_FACTS = r"""
(() => {
  const lane = guid => document.querySelector(`g.lane[data-endpoint="${guid}"]`);
  const formFactorAt = (guid, ms) => {
    const found = lane(guid);
    if (!found) return null;
    for (const rect of found.querySelectorAll('rect.ff'))
      if (+rect.dataset.fromMs <= ms && ms < +rect.dataset.toMs) return rect.dataset.formFactor;
    return null;
  };
  const marks = kind => [...document.querySelectorAll(`g.mark.${kind}`)].map(
      mark => ({ms: +mark.dataset.ms, name: mark.dataset.name, endpoint: mark.dataset.endpoint,
                title: mark.querySelector('title') ? mark.querySelector('title').textContent : ''}));
  const timeline = document.querySelector('svg.timeline');
  return {
    rows: [...document.querySelectorAll('tr.endpoint')].map(row => row.dataset.guid),
    callbacks: marks('callback'),
    headsets: marks('headset'),
    presets: marks('preset'),
    lanes: [...document.querySelectorAll('g.lane')].map(lane => lane.dataset.endpoint),
    story: [...document.querySelectorAll('ol.story li')].map(item => item.textContent),
    formFactorAt: Object.fromEntries(QUERIES.map(([guid, ms]) => [guid + '@' + ms, formFactorAt(guid, ms)])),
    timelineBottom: timeline ? timeline.getBoundingClientRect().bottom + window.scrollY : 0,
    timelineWidth: timeline ? timeline.getBoundingClientRect().width : 0,
  };
})()
"""

SPEAKERS = "{5C2E4C1A-8D0B-4F3E-9A61-2B7C0D1E3F41}"
HEADPHONES = "{9F1D7B20-3C45-4A8E-B6D2-7E0A5C9B1D62}"
USB = "{C4A0E1B7-6F2D-4B9A-8E13-5D7F2A0C6B94}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--monitor", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--docs")
    arguments = parser.parse_args()

    chromium = os.environ.get("OSTREL_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("SKIPPED: no chromium on PATH (Debian's package chromium; or set OSTREL_CHROMIUM)")
        return 0

    shutil.rmtree(arguments.work, ignore_errors=True)
    os.makedirs(arguments.work)
    bundle = os.path.join(arguments.work, "bundle")
    made = subprocess.run([arguments.monitor, "--collect", bundle], capture_output=True, text=True, timeout=120)
    if made.returncode != 0:
        print("ostrel-monitor --collect failed (%d):\n%s\n%s" % (made.returncode, made.stdout, made.stderr))
        return 1

    # What the run printed: the callbacks and their times, and when the speakers' form factor changed.
    lines = [json.loads(line) for line in open(os.path.join(bundle, "run.jsonl"), encoding="utf-8")]
    callbacks = [line for line in lines if line["kind"] == "callback"]
    speaker_changes = [round(line["t"] * 1000) for line in callbacks if line["name"] == "SpeakerTypeChangedInRegistry"]
    arrival = [round(line["t"] * 1000) for line in lines if line["kind"] == "device" and line["name"] == "OnDeviceAdded"]
    if len(speaker_changes) != 2 or len(arrival) != 1:
        print("the built-in scenario's run did not plug and unplug the headset and add the USB headset:\n" +
              "\n".join(json.dumps(line) for line in lines))
        return 1
    plugged, unplugged = speaker_changes
    queries = [
        (SPEAKERS, plugged // 2, "kFF_InternalSpeakers"),
        (SPEAKERS, (plugged + unplugged) // 2, "kFF_Headphones"),
        (SPEAKERS, unplugged + 100, "kFF_InternalSpeakers"),
        (HEADPHONES, plugged, "kFF_Headphones"),
        (USB, arrival[0] - 100, None),  # not there before it arrived
        (USB, arrival[0] + 400, "kFF_ExternalSpeakers"),
    ]

    profile = tempfile.mkdtemp(prefix="chromium-", dir=arguments.work)
    browser = Browser(chromium, profile)
    problems = []
    try:
        deadline = time.monotonic() + TIMEOUT
        target = browser.call("Target.createTarget", {"url": "about:blank"}, deadline=deadline)["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                               deadline=deadline)["sessionId"]
        for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
            browser.call(domain, session=session, deadline=deadline)
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False},
                     session=session, deadline=deadline)
        url = "file://" + os.path.abspath(os.path.join(bundle, "report.html"))
        browser.call("Page.navigate", {"url": url}, session=session, deadline=deadline)
        browser.wait_for("Page.loadEventFired", deadline)
        expression = PAGE_FACTS.replace("QUERIES", json.dumps([[guid, ms] for guid, ms, _ in queries]))
        facts = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                             session=session, deadline=deadline)["result"]["value"]
        bottom = max(600, min(int(facts["timelineBottom"]) + 16, 4000))
        shot = browser.call("Page.captureScreenshot",
                            {"format": "png", "captureBeyondViewport": True,
                             "clip": {"x": 0, "y": 0, "width": 1280, "height": bottom, "scale": 1}},
                            session=session, deadline=deadline)
        png = base64.b64decode(shot["data"])
        # Whatever the page logged, after a moment for late messages.
        time.sleep(0.5)
        browser.call("Runtime.evaluate", {"expression": "1"}, session=session, deadline=deadline)
    finally:
        browser.close()

    errors = []
    for event in browser.events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.exceptionThrown":
            errors.append(json.dumps(params.get("exceptionDetails", {}))[:300])
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            errors.append(json.dumps(params.get("args", []))[:300])
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            errors.append(params["entry"].get("text", "")[:300])
    if errors:
        problems.append("the page logged errors:\n  " + "\n  ".join(errors))

    listed = [json.loads(line)["guid"].upper() for line in open(os.path.join(bundle, "endpoints.json"), encoding="utf-8")]
    if facts["rows"] != listed:
        problems.append("the endpoint rows are %s, not the listing's %s" % (facts["rows"], listed))
    marked = sorted((mark["ms"], mark["name"]) for mark in facts["callbacks"])
    wanted = sorted((round(line["t"] * 1000), line["name"]) for line in callbacks)
    if marked != wanted:
        problems.append("the callback marks are %s, not one per callback of run.jsonl %s" % (marked, wanted))
    if len(facts["headsets"]) != 2 or any(mark["endpoint"] != SPEAKERS for mark in facts["headsets"]):
        problems.append("not two headset marks on the speakers' lane: %s" % facts["headsets"])
    if sorted(mark["endpoint"] for mark in facts["presets"]) != sorted([SPEAKERS, HEADPHONES, USB]):
        problems.append("not one provisioning mark for each endpoint: %s" % facts["presets"])
    for guid, ms, form_factor in queries:
        seen = facts["formFactorAt"][guid + "@" + str(ms)]
        if seen != form_factor:
            problems.append("the lane of %s shows %s at %d ms, not %s" % (guid, seen, ms, form_factor))
    if not any("plugged in" in sentence and "the host was told kFF_Headphones" in sentence for sentence in facts["story"]):
        problems.append("the story does not tell the headset's plugging and the host's being told: %s" % facts["story"])

    width, height, channels, rows = png_pixels(png)
    colours, inked = set(), 0
    for row in rows[::4]:
        for x in range(0, width * channels, channels * 4):
            pixel = row[x:x + 3]
            colours.add(pixel)
            inked += pixel != b"\xff\xff\xff"
    sampled = len(rows[::4]) * len(range(0, width * channels, channels * 4))
    if len(colours) < 8 or inked < sampled * 0.03:
        problems.append("the screenshot looks blank: %d colours, %d of %d sampled pixels not white" %
                        (len(colours), inked, sampled))
    screenshot = os.path.join(arguments.work, "report.png")
    with open(screenshot, "wb") as out:
        out.write(png)
    if arguments.docs and os.environ.get("OSTREL_UPDATE_DOCS") == "1" and not problems:
        os.makedirs(os.path.dirname(os.path.abspath(arguments.docs)), exist_ok=True)
        shutil.copyfile(screenshot, arguments.docs)
        print("copied the screenshot to " + arguments.docs)

    if problems:
        print("report.html in Chromium (%s):\n- %s" % (url, "\n- ".join(problems)))
        return 1
    print("report.html in Chromium: %d endpoint rows, %d callback marks, %d lanes, the form factors as "
          "the run had them, no error logged; screenshot %dx%d with %d colours at %s" %
          (len(facts["rows"]), len(marked), len(facts["lanes"]), width, height, len(colours), screenshot))
    return 0


if __name__ == "__main__":
    sys.exit(main())
