"""The callbacks and the trace listener: their threads, the shutdown's promise, the objects
they need kept alive, and what a raising host does."""

import gc
import sys
import threading
import time

import pytest

import ostrel
from ostrel import FormFactor
from machine import PATIENCE, Endpoint, wait_for
from recorder import Recorder, TraceLog


def test_callbacks_come_on_library_threads_until_the_shutdown(machine):
    own = machine.add_endpoint("{B1A1A1A1-0000-4000-8000-000000000001}")
    arriving = Endpoint("{B1B1B1B1-0000-4000-8000-000000000002}")
    machine.set_speaker_value(own.apo_path, 3)
    log = TraceLog()
    ostrel.set_trace_listener(log)
    r = Recorder()
    with ostrel.AudioNotify(r, own.apo_path, True, False) as service:
        assert log.wait_for("Read speaker type: 3")
        machine.set_default(0, own.device_id)
        assert r.wait_for(1)
        machine.add_endpoint(arriving.guid, notify=True)
        assert r.wait_for(2)
        # The arrival's provisioning runs 600 ms later on a thread of its own, with a small
        # stack, and traces there.
        assert log.wait_for("InitRegistry for device " + arriving.device_id)
        machine.set_speaker_value(own.apo_path, 2)
        assert r.wait_for(3)

        assert [call[:3] for call in r.calls] == [("D", own.device_id, None),
                                                  ("A", arriving.device_id, None),
                                                  ("S", own.apo_path, FormFactor.HEADPHONES)]
        assert all(call[3] != threading.get_ident() for call in r.calls)
        assert log.thread_of("InitRegistry for device " + arriving.device_id) != threading.get_ident()

        service.shutdown_notifications()
        machine.set_default(0, arriving.device_id)
        machine.wait_for_notifications()
        machine.set_speaker_value(own.apo_path, 1)
        time.sleep(0.3)
        assert r.entered == 3
        assert service.is_default_endpoint(arriving.guid)


@pytest.mark.parametrize("unregistration_fails", [False, True])
def test_close_waits_for_the_running_callback(machine, unregistration_fails):
    """Also when the platform cannot be asked to stop and the service only silences its
    client."""
    own = machine.add_endpoint("{B2A2A2A2-0000-4000-8000-000000000001}")
    r = Recorder(hold=0.5)
    service = ostrel.AudioNotify(r, own.apo_path, True, False)
    if unregistration_fails:
        machine.fail_audio_method("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", 1)
    machine.set_default(0, own.device_id)
    assert r.wait_for(1)
    service.close()
    assert r.returned == 1
    machine.wait_for_notifications()


def test_close_waits_for_a_query_on_another_thread_and_returns_when_it_ends(machine):
    """The host's query (on this thread, which has COM) is held inside the trace listener while
    close() runs on another thread; then it is let go."""
    own = machine.add_endpoint("{B2C2C2C2-0000-4000-8000-000000000001}")
    host_thread = threading.get_ident()
    service = ostrel.AudioNotify(None, own.apo_path, False, False)
    closing = threading.Thread(target=service.close, daemon=True)
    waited = []

    def listener(text):
        if text.startswith("InitRegistry for device ") and threading.get_ident() == host_thread:
            closing.start()
            assert wait_for(lambda: service.closed)
            closing.join(0.2)
            waited.append(closing.is_alive())

    ostrel.set_trace_listener(listener)
    try:
        service.setup_config_files()
        assert waited == [True], "close() did not wait for the query in progress"
        closing.join(PATIENCE)
        if closing.is_alive():
            # Woken by hand, so that the service is still released before the machine goes.
            with service._handle._idle:
                service._handle._idle.notify_all()
            closing.join(PATIENCE)
            pytest.fail("close() went on waiting after the query it waited for had ended")
    finally:
        ostrel.set_trace_listener(None)
        if not closing.is_alive():
            service.close()
    with pytest.raises(ValueError):
        service.setup_config_files()


def test_no_callback_after_close_returns(machine):
    """While a thread changes the default device as fast as it can."""
    a = machine.add_endpoint("{B3A3A3A3-0000-4000-8000-000000000001}")
    b = machine.add_endpoint("{B3B3B3B3-0000-4000-8000-000000000002}")
    for _ in range(5):
        closed = threading.Event()
        late = []
        r = Recorder(during=lambda call: late.append(call) if closed.is_set() else None)
        service = ostrel.AudioNotify(r, a.apo_path, True, False)
        stop = threading.Event()

        def storm():
            i = 0
            while not stop.is_set():
                machine.set_default(0, a.device_id if i % 2 == 0 else b.device_id)
                i += 1

        thread = threading.Thread(target=storm)
        thread.start()
        try:
            assert r.wait_for(10)
            service.close()
            closed.set()
            time.sleep(0.05)
        finally:
            stop.set()
            thread.join()
        machine.wait_for_notifications()
        assert late == []


class _Counter:
    def __init__(self, counted):
        self._counted = counted

    def default_device_changed(self, device_id):
        self._counted.append(device_id)


def test_callbacks_survive_collections_while_they_keep_coming(machine):
    """The callback object that only the service holds, and what the library calls, outlive
    collections that run while the callbacks keep coming."""
    a = machine.add_endpoint("{B4A4A4A4-0000-4000-8000-000000000001}")
    b = machine.add_endpoint("{B4B4B4B4-0000-4000-8000-000000000002}")
    counted = []
    stop = threading.Event()
    collections = [0]

    def collector():
        while not stop.is_set():
            [object() for _ in range(1000)]
            gc.collect()
            collections[0] += 1

    with ostrel.AudioNotify(_Counter(counted), a.apo_path, True, False):
        thread = threading.Thread(target=collector)
        thread.start()
        try:
            changes = 0
            end = time.monotonic() + 5
            while (changes < 100 or collections[0] < 20) and time.monotonic() < end:
                machine.set_default(0, b.device_id if changes % 2 == 0 else a.device_id)
                changes += 1
            machine.wait_for_notifications()
        finally:
            stop.set()
            thread.join()
        assert collections[0] >= 20
        assert wait_for(lambda: len(counted) == changes), (len(counted), changes)


def test_a_dropped_service_is_released_when_collected(machine):
    a = machine.add_endpoint("{B5A5A5A5-0000-4000-8000-000000000001}")
    b = machine.add_endpoint("{B5B5B5B5-0000-4000-8000-000000000002}")
    counted = []
    ostrel.AudioNotify(_Counter(counted), a.apo_path, True, False)
    gc.collect()
    machine.set_default(0, b.device_id)
    machine.wait_for_notifications()
    assert counted == []


def test_a_callback_that_raises_is_reported_and_the_library_goes_on(machine, monkeypatch):
    a = machine.add_endpoint("{B6A6A6A6-0000-4000-8000-000000000001}")
    b = machine.add_endpoint("{B6B6B6B6-0000-4000-8000-000000000002}")
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def fail_on_a(call):
        if call[1] == a.device_id:
            raise ZeroDivisionError("the host's own fault")

    r = Recorder(during=fail_on_a)
    with ostrel.AudioNotify(r, a.apo_path, True, False):
        machine.set_default(0, a.device_id)
        machine.set_default(0, b.device_id)
        assert r.wait_for(2)
        assert r.calls[1][1] == b.device_id
    assert len(reported) == 1
    assert isinstance(reported[0].exc_value, ZeroDivisionError)
    assert str(reported[0].exc_value) == "the host's own fault"


def test_shutdown_from_inside_its_own_callback_is_refused(machine):
    a = machine.add_endpoint("{B7A7A7A7-0000-4000-8000-000000000001}")
    b = machine.add_endpoint("{B7B7B7B7-0000-4000-8000-000000000002}")
    refused = []
    service = None

    def shut_down(call):
        for operation in (service.close, service.dispose, service.shutdown_notifications):
            try:
                operation()
            except RuntimeError as error:
                refused.append(error)

    r = Recorder(during=shut_down)
    with ostrel.AudioNotify(r, a.apo_path, True, False) as service:
        machine.set_default(0, a.device_id)
        assert wait_for(lambda: r.returned == 1)
        r.during = None
        machine.set_default(0, b.device_id)
        assert r.wait_for(2)
    assert len(refused) == 3


def test_a_service_dropped_inside_its_own_callback_is_released_elsewhere(machine):
    """The last reference goes inside the callback: the release cannot wait for that call on
    its thread, so it runs on another."""
    a = machine.add_endpoint("{B8A8A8A8-0000-4000-8000-000000000001}")
    b = machine.add_endpoint("{B8B8B8B8-0000-4000-8000-000000000002}")
    holder = {}
    r = Recorder(during=lambda call: holder.clear())
    holder["service"] = ostrel.AudioNotify(r, a.apo_path, True, False)
    machine.set_default(0, a.device_id)
    assert wait_for(lambda: r.returned == 1)
    assert wait_for(lambda: not [t for t in threading.enumerate() if t.name == "ostrel release"])
    machine.set_default(0, b.device_id)
    machine.wait_for_notifications()
    assert r.entered == 1


def test_trace_texts_reach_the_listener_set_now(machine):
    first = Endpoint("{B9A9A9A9-0000-4000-8000-000000000001}")
    second = Endpoint("{B9B9B9B9-0000-4000-8000-000000000002}")
    a, b = TraceLog(), TraceLog()

    ostrel.set_trace_listener(a)
    ostrel.AudioNotify(None, first.apo_path, False, False).close()
    assert a.thread_of("AudioNotify, reg path is " + first.apo_path) == threading.get_ident()

    ostrel.set_trace_listener(b)
    count = len(a)
    ostrel.AudioNotify(None, second.apo_path, False, False).close()
    assert b.has("AudioNotify, reg path is " + second.apo_path)
    assert len(a) == count

    ostrel.set_trace_listener(None)
    count = len(b)
    ostrel.AudioNotify(None, first.apo_path, False, False).close()
    assert len(b) == count


def test_a_listener_that_raises_or_calls_the_library(machine, monkeypatch):
    """One that sets the listener or shuts a service down is refused (either would wait for
    itself), one that queries is answered, one that raises is reported."""
    e = Endpoint("{BAAAAAAA-0000-4000-8000-000000000001}")
    reported = []
    refused = []
    answered = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    watched = ostrel.AudioNotify(None, e.apo_path, False, False)

    def listener(text):
        for operation in (lambda: ostrel.set_trace_listener(None), watched.close):
            try:
                operation()
            except RuntimeError as error:
                refused.append(error)
        answered.append(watched.registry_path)
        raise KeyError("listener's fault")

    ostrel.set_trace_listener(listener)
    ostrel.AudioNotify(None, e.apo_path, False, False).close()
    ostrel.set_trace_listener(None)
    watched.close()
    assert len(refused) >= 2 and len(refused) == 2 * len(answered)
    assert answered and all(path == e.apo_path for path in answered)
    assert len(reported) == len(answered)
    assert all(isinstance(each.exc_value, KeyError) for each in reported)
