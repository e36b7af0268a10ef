"""The interpreter's exit while services are still open: it must neither hang nor crash. Each
scenario runs in an interpreter of its own, whose exit is what is looked at: a main thread that
leaves a service open and simply ends."""

import os
import subprocess
import sys
import textwrap

import pytest

import ostrel

TESTS = os.path.dirname(os.path.abspath(__file__))

# Generous: each scenario ends in about a second; only a hung exit comes near it.
EXIT_PATIENCE = 60

PREAMBLE = """
import threading, time
import ostrel
from machine import Machine

m = Machine()
a = m.add_endpoint("{C1A1A1A1-0000-4000-8000-000000000001}")
b = m.add_endpoint("{C1B1B1B1-0000-4000-8000-000000000002}")

class Host:
    def __init__(self, hold=0.0):
        self.hold = hold
        self.entered = threading.Event()
        self.count = 0

    def default_device_changed(self, device_id):
        self.count += 1
        self.entered.set()
        if self.hold:
            time.sleep(self.hold)
            print("callback returned", flush=True)

def wait_for(condition):
    end = time.monotonic() + 5
    while not condition():
        assert time.monotonic() < end
        time.sleep(0.005)

def daemon(work):
    # Until the library refuses it at the exit: the service closed, no new one made.
    def run():
        try:
            while True:
                work()
        except (RuntimeError, ValueError):
            pass
    threading.Thread(target=run, daemon=True).start()
"""

SCENARIOS = {
    # The exit's release waits for this callback, which must still be able to run.
    "a callback in progress": ("""
        host = Host(hold=0.5)
        service = ostrel.AudioNotify(host, a.apo_path, True, False)
        m.set_default(0, a.device_id)
        assert host.entered.wait(5)
        """, ["exiting", "callback returned"]),
    "a daemon thread changing the default device": ("""
        host = Host()
        service = ostrel.AudioNotify(host, a.apo_path, True, False)
        flip = [0]
        def change():
            flip[0] += 1
            m.set_default(0, a.device_id if flip[0] % 2 else b.device_id)
        daemon(change)
        wait_for(lambda: host.count >= 20)
        """, ["exiting"]),
    "daemon threads asking a service and a helper, and making services": ("""
        host = Host()
        service = ostrel.AudioNotify(host, a.apo_path, True, False)
        support = ostrel.AudioSupport()
        ostrel.set_trace_listener(lambda text: None)
        asked = [0]
        def ask():
            service.is_default_endpoint(a.guid)
            support.is_vendor_id(a.apo_path, "VEN_%d" % asked[0])
            asked[0] += 1
        def make():
            ostrel.AudioNotify(Host(), b.apo_path, True, False).close()
            asked[0] += 1
        daemon(ask)
        daemon(make)
        daemon(lambda: m.set_default(0, a.device_id if asked[0] % 2 else b.device_id))
        wait_for(lambda: asked[0] >= 40)
        """, ["exiting"]),
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_the_exit_closes_what_is_still_open(scenario):
    body, expected = SCENARIOS[scenario]
    code = PREAMBLE + textwrap.dedent(body) + 'print("exiting", flush=True)\n'
    env = dict(os.environ)
    # This package (the tree's or the installed one), the tests' machine, and this library.
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(ostrel.__file__)), TESTS])
    env["OSTREL_LIBRARY"] = ostrel._library_path()
    try:
        ran = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                             timeout=EXIT_PATIENCE)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the interpreter did not exit within {EXIT_PATIENCE} s; it printed "
                    f"{hung.stdout!r}, {hung.stderr!r}")
    assert (ran.returncode, ran.stdout.splitlines(), ran.stderr) == (0, expected, "")
