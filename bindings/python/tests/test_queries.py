"""The queries, the texts and the version, as a Python host uses them."""

import os
import re

import pytest

import ostrel
from ostrel import FormFactor
from machine import (APO_ROOT, DEVICE_PREFIX, FORM_FACTOR_PROPERTY, HEADPHONE_MODE, INTERNAL_MODE,
                     MARKER_VALUE, PRESET_PATH_VALUE, RENDER_KEY, SPEAKER_VALUE, Endpoint, wait_for)
from recorder import Recorder, TraceLog

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def test_version_is_the_headers_and_the_packages():
    with open(os.path.join(SOURCE, "include", "ostrel", "ostrel_version.h")) as header:
        text = header.read()
    expected = tuple(int(re.search(rf"#define OSTREL_VERSION_{part} ([0-9]+)", text).group(1))
                     for part in ("MAJOR", "MINOR", "PATCH"))
    assert ostrel.version() == expected
    assert ostrel.__version__ == "%d.%d.%d" % expected
    with open(os.path.join(SOURCE, "bindings", "python", "pyproject.toml")) as project:
        assert re.search(r'^version = "([0-9.]+)"$', project.read(), re.M).group(1) == ostrel.__version__


def test_support_answers_every_query(machine):
    headphones = machine.add_endpoint("{A2A2A2A2-0000-4000-8000-000000000001}")
    internal = machine.add_endpoint("{A2B2B2B2-0000-4000-8000-000000000002}")
    external = machine.add_endpoint("{A2C2C2C2-0000-4000-8000-000000000003}")
    machine.give_codec(headphones)
    machine.set_dword(f"{RENDER_KEY}{headphones.guid}\\Properties", FORM_FACTOR_PROPERTY, 3)
    machine.set_dword(f"{RENDER_KEY}{internal.guid}\\FxProperties", INTERNAL_MODE, 1)
    machine.set_dword(f"{RENDER_KEY}{external.guid}\\FxProperties", INTERNAL_MODE, 0)
    unknown = DEVICE_PREFIX + "{A2D2D2D2-0000-4000-8000-000000000004}"

    with ostrel.AudioSupport() as support:
        assert support.is_vendor_id(headphones.apo_path, "VEN_14F1") is True
        assert support.is_vendor_id(headphones.apo_path, "VEN_111D") is False
        assert support.get_endpoint_guid_from_apo_endpoint(headphones.apo_path.upper()) == headphones.guid
        assert support.get_endpoint_guid_from_apo_endpoint(APO_ROOT + "{A2D2D2D2-0000-4000-8000-000000000004}") == ""
        for device_id, expected in [(headphones.device_id, FormFactor.HEADPHONES),
                                    (internal.device_id, FormFactor.INTERNAL_SPEAKERS),
                                    (external.device_id, FormFactor.EXTERNAL_SPEAKERS),
                                    (unknown, FormFactor.NUM_FORM_FACTORS)]:
            assert support.get_endpoint_form_factor(device_id) is expected, device_id
        # The C++ Dispose: the vendor test says no, the form factor still answers.
        support.dispose()
        assert support.is_vendor_id(headphones.apo_path, "VEN_14F1") is False
        assert support.get_endpoint_form_factor(headphones.device_id) is FormFactor.HEADPHONES
    assert support.closed
    with pytest.raises(ValueError):
        support.get_endpoint_form_factor(headphones.device_id)
    support.close()


def test_long_texts_come_back_whole(machine):
    """Longer than the first buffer: a service path of 1000 characters, an endpoint key of 200
    (near the registry's limit for a key name)."""
    long_key = "{A3A3A3A3-0000-4000-8000-000000000001}" + "k" * 162
    machine.load_reg(f"[HKEY_LOCAL_MACHINE\\{RENDER_KEY}{long_key}\\Properties]\n\"Value0\"=\"odd\"\n")
    path = APO_ROOT + "{A3A3A3A3-0000-4000-8000-000000000001}\\"
    path += "".join(chr(ord("a") + i % 26) for i in range(len(path), 1000))
    with ostrel.AudioSupport() as support:
        assert support.get_endpoint_guid_from_apo_endpoint(Endpoint(long_key).apo_path) == long_key
    with ostrel.AudioNotify(None, path, False, False) as service:
        assert len(service.registry_path) == 1000
        assert service.registry_path == path


def test_bad_arguments_and_closed_objects_are_refused(machine):
    e = machine.add_endpoint("{A4A4A4A4-0000-4000-8000-000000000001}")
    with pytest.raises(TypeError):
        ostrel.AudioNotify(None, None, False, False)
    with pytest.raises(ValueError):
        ostrel.AudioNotify(None, e.apo_path + "\0tail", False, False)
    with ostrel.AudioSupport() as support:
        with pytest.raises(TypeError):
            support.is_vendor_id(e.apo_path, b"VEN_14F1")
        with pytest.raises(ValueError):
            support.get_endpoint_guid_from_apo_endpoint("a\0b")
    service = ostrel.AudioNotify(None, e.apo_path, True, True)
    service.close()
    service.close()
    for operation in (lambda: service.registry_path, service.setup_config_files,
                      service.shutdown_notifications, service.dispose,
                      lambda: service.is_default_endpoint(e.guid)):
        with pytest.raises(ValueError):
            operation()


def test_service_answers_its_queries_and_provisions(machine):
    own = machine.add_endpoint("{A6A6A6A6-0000-4000-8000-000000000001}")
    chosen = machine.add_endpoint("{A6B6B6B6-0000-4000-8000-00000000000B}")
    provisioned = machine.add_endpoint("{A6C6C6C6-0000-4000-8000-000000000003}")
    machine.set_default(-1, chosen.device_id)
    machine.load_reg(
        f"[HKEY_LOCAL_MACHINE\\{RENDER_KEY}{own.guid}\\FxProperties]\n\"{INTERNAL_MODE}\"=dword:00000001\n"
        f"[HKEY_LOCAL_MACHINE\\{RENDER_KEY}{chosen.guid}\\FxProperties]\n\"{HEADPHONE_MODE}\"=dword:00000001\n"
        f"[HKEY_LOCAL_MACHINE\\{RENDER_KEY}{provisioned.guid}\\Properties]\n"
        "\"Value0\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_103C3059&REV_1001\"\n"
        f"\"{MARKER_VALUE}\"=dword:00000001\n"
        f"[-HKEY_LOCAL_MACHINE\\{RENDER_KEY}{provisioned.guid}\\FxProperties]\n")
    preset = machine.common_app_data() + "\\Zelvar Labs\\APO\\presets_103C3059.xml"
    machine.add_file(preset)

    with ostrel.AudioNotify(None, own.apo_path, False, False) as service:
        assert service.get_endpoint_form_factor(own.apo_path) is FormFactor.INTERNAL_SPEAKERS
        assert service.get_endpoint_form_factor() is FormFactor.HEADPHONES
        assert service.is_default_endpoint(chosen.guid.lower()) is True
        assert service.is_default_endpoint(own.guid) is False
        assert service.registry_path == own.apo_path

        service.setup_config_files()
        assert machine.read_string(f"{RENDER_KEY}{provisioned.guid}\\Properties", PRESET_PATH_VALUE) == preset

        # The C++ Dispose: the query that needs the helper answers neutrally, the others answer.
        service.dispose()
        assert service.get_endpoint_form_factor(own.apo_path) is FormFactor.NUM_FORM_FACTORS
        assert service.get_endpoint_form_factor() is FormFactor.HEADPHONES
        assert service.is_default_endpoint(chosen.guid) is True
        assert service.registry_path == own.apo_path


def test_headset_switch_starts_the_headset_watcher(machine):
    own = machine.add_endpoint("{A7A7A7A7-0000-4000-8000-000000000001}")
    machine.give_codec(own)
    machine.set_speaker_value(own.apo_path, 3)
    machine.set_apo_endpoint(own.apo_path, False)
    log = TraceLog()
    ostrel.set_trace_listener(log)
    with ostrel.AudioNotify(None, own.apo_path, False, True):
        # Its first check records "no headset" (internal speakers, 1).
        assert wait_for(lambda: machine.read_dword(own.apo_path, SPEAKER_VALUE) == 1)
        machine.set_apo_headset(True)
        assert log.wait_for("Headset connection change to True")


def test_surrogate_pairs_go_and_come_back(machine):
    """A character outside the Basic Multilingual Plane goes to the library as two 16-bit units
    and comes back unchanged: as the service's path, in a trace text, and in a callback."""
    clef = "\U0001D11E"
    path = APO_ROOT + f"Clef {clef} {{A8A8A8A8-0000-4000-8000-000000000001}}"
    assert len(path.encode("utf-16-le")) == 2 * (len(path) + 1)
    machine.set_speaker_value(path, 3)
    log = TraceLog()
    ostrel.set_trace_listener(log)
    r = Recorder()
    with ostrel.AudioNotify(r, path, False, False) as service:
        assert service.registry_path == path
        assert log.has("AudioNotify, reg path is " + path)
        assert log.wait_for("Read speaker type: 3")
        machine.set_speaker_value(path, 2)
        assert r.wait_for(1)
        assert r.calls[0][1:3] == (path, FormFactor.HEADPHONES)
