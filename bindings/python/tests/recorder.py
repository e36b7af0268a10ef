"""What the host is told, with the thread of each call."""

import threading
import time

from machine import wait_for


class Recorder:
    """A host's callback object: records each call (what, text, form factor, thread), holds it
    for `hold` seconds, and runs `during` if set."""

    def __init__(self, hold=0.0, during=None):
        self.hold = hold
        self.during = during
        self._lock = threading.Lock()
        self.calls = []
        self.returned = 0

    def _record(self, what, text, form_factor=None):
        call = (what, text, form_factor, threading.get_ident())
        with self._lock:
            self.calls.append(call)
        try:
            if self.hold:
                time.sleep(self.hold)
            if self.during:
                self.during(call)
        finally:
            with self._lock:
                self.returned += 1

    def default_device_changed(self, device_id):
        self._record("D", device_id)

    def speaker_type_changed_in_registry(self, reg_path, new_form_factor):
        self._record("S", reg_path, new_form_factor)

    def device_added(self, device_id):
        self._record("A", device_id)

    @property
    def entered(self):
        with self._lock:
            return len(self.calls)

    def wait_for(self, count):
        return wait_for(lambda: self.entered >= count)


class TraceLog:
    """The library's trace texts, with the thread of each."""

    def __init__(self):
        self._lock = threading.Lock()
        self.texts = []

    def __call__(self, text):
        with self._lock:
            self.texts.append((text, threading.get_ident()))

    def thread_of(self, text):
        with self._lock:
            return next((thread for each, thread in self.texts if each == text), None)

    def has(self, text):
        return self.thread_of(text) is not None

    def wait_for(self, text):
        return wait_for(lambda: self.has(text))

    def __len__(self):
        with self._lock:
            return len(self.texts)
