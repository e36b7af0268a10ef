"""The C machine fixture (testing/c_machine/c_machine.h) of the model build, from Python: a fresh
machine for each test, which must end clean. It is taken from the library's own folder."""

import ctypes
import os
import sys
import time

import ostrel

DEVICE_PREFIX = "{0.0.0.00000000}."
RENDER_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\"
APO_ROOT = "Software\\Zelvar Labs\\APO\\"
SPEAKER_VALUE = "{66E88EA2-A239-4e1f-82FF-2F45359AEC94},9"
HEADPHONE_MODE = "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4"
INTERNAL_MODE = "{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},6"
FORM_FACTOR_PROPERTY = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},0"
HARDWARE_ID_PROPERTY = "{b3f8fa53-0004-438e-9003-51a46e139bfc},2"
PRESET_PATH_VALUE = "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},2"
MARKER_VALUE = "{7A8B74C8-FA66-4460-8542-D6119C59E9D4},4"

# Every wait is bounded, so that a hang fails instead of stalling the run.
PATIENCE = 5.0


def wait_for(condition):
    end = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def _fixture():
    folder = os.path.dirname(ostrel._library_path())
    name = "ostrel_c_machine.dll" if sys.platform == "win32" else "libostrel_c_machine.so"
    library = ctypes.CDLL(os.path.join(folder, name))
    c = ctypes.c_char_p
    p = ctypes.c_void_p
    for function, restype, argtypes in [
        ("c_machine_create", p, []),
        ("c_machine_release", ctypes.c_int, [p]),
        ("c_machine_load_reg", ctypes.c_int, [p, c]),
        ("c_machine_add_render_endpoint", None, [p, c, ctypes.c_int]),
        ("c_machine_set_default_render_endpoint", ctypes.c_int, [p, ctypes.c_int, c]),
        ("c_machine_wait_for_notifications", ctypes.c_int, [p]),
        ("c_machine_fail_audio_method", ctypes.c_int, [p, c, ctypes.c_int]),
        ("c_machine_set_apo_endpoint", None, [p, c, ctypes.c_int]),
        ("c_machine_set_apo_headset", None, [p, ctypes.c_int]),
        ("c_machine_add_file", ctypes.c_int, [p, c]),
        ("c_machine_common_app_data", ctypes.c_int, [p, ctypes.c_char_p, ctypes.c_size_t]),
        ("c_machine_read_string", ctypes.c_int, [p, c, c, ctypes.c_char_p, ctypes.c_size_t]),
        ("c_machine_read_dword", ctypes.c_int, [p, c, c, ctypes.POINTER(ctypes.c_ulong)]),
    ]:
        getattr(library, function).restype = restype
        getattr(library, function).argtypes = argtypes
    return library


_c = None


class Endpoint:
    def __init__(self, guid):
        self.guid = guid
        self.device_id = DEVICE_PREFIX + guid
        # Its APO settings path, as long as its properties name none.
        self.apo_path = APO_ROOT + guid


class Machine:
    """A fresh machine, with COM on the calling thread as a host has it. Its texts are UTF-8,
    which its .reg loader reads."""

    def __init__(self):
        global _c
        if _c is None:
            _c = _fixture()
        self._m = _c.c_machine_create()

    def release(self):
        return _c.c_machine_release(self._m) == 1

    def load_reg(self, text):
        data = ("Windows Registry Editor Version 5.00\n\n" + text).encode("utf-8")
        assert _c.c_machine_load_reg(self._m, data) == 1, text

    def add_endpoint(self, guid, notify=False):
        _c.c_machine_add_render_endpoint(self._m, guid.encode(), 1 if notify else 0)
        return Endpoint(guid)

    def set_default(self, role, device_id):
        assert _c.c_machine_set_default_render_endpoint(self._m, role, device_id.encode()) == 1

    def wait_for_notifications(self):
        assert _c.c_machine_wait_for_notifications(self._m) == 1

    def fail_audio_method(self, method, n):
        assert _c.c_machine_fail_audio_method(self._m, method.encode(), n) == 1

    def set_apo_endpoint(self, registry_path, headset):
        _c.c_machine_set_apo_endpoint(self._m, registry_path.encode(), 1 if headset else 0)

    def set_apo_headset(self, headset):
        _c.c_machine_set_apo_headset(self._m, 1 if headset else 0)

    def add_file(self, path):
        assert _c.c_machine_add_file(self._m, path.encode()) == 1

    def common_app_data(self):
        buffer = ctypes.create_string_buffer(1024)
        assert _c.c_machine_common_app_data(self._m, buffer, 1024) == 1
        return buffer.value.decode()

    def read_string(self, key, name):
        buffer = ctypes.create_string_buffer(1024)
        if _c.c_machine_read_string(self._m, key.encode(), name.encode(), buffer, 1024) != 1:
            return None
        return buffer.value.decode()

    def read_dword(self, key, name):
        value = ctypes.c_ulong()
        if _c.c_machine_read_dword(self._m, key.encode(), name.encode(), ctypes.byref(value)) != 1:
            return None
        return value.value

    def give_codec(self, e):
        self.load_reg(f"[HKEY_LOCAL_MACHINE\\{RENDER_KEY}{e.guid}\\Properties]\n"
                      f"\"{HARDWARE_ID_PROPERTY}\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&DEV_50F4&SUBSYS_17AA2211\"\n")

    def set_dword(self, key, name, value):
        self.load_reg(f"[HKEY_LOCAL_MACHINE\\{key}]\n\"{name}\"=dword:{value:08x}\n")

    def set_speaker_value(self, apo_path, value):
        self.set_dword(apo_path, SPEAKER_VALUE, value)
