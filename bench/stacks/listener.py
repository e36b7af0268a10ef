"""One arrival on the model, provisioned on a library thread while a Python listener of the
Python binding receives its texts. `kind`: none (no listener), plain (keeps the text), logging (the
logging module formats it into a file), raises (the listener raises, and Python's own hook
prints the report with its traceback). Run under
bench/stacks/run, which preloads the stack painter."""

import logging
import os
import sys
import tempfile

source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(source, "bindings", "python"))
sys.path.insert(0, os.path.join(source, "bindings", "python", "tests"))

import ostrel  # noqa: E402
from machine import Machine, PRESET_PATH_VALUE, RENDER_KEY, MARKER_VALUE, wait_for  # noqa: E402

kind = sys.argv[1]
received = []
log = logging.getLogger("ostrel")
log.addHandler(logging.FileHandler(os.path.join(tempfile.mkdtemp(), "trace.log")))
log.setLevel(logging.INFO)


def listener(text):
    if kind == "plain":
        received.append(text)
    elif kind == "logging":
        received.append(text)
        log.info("%s: %s", "ostrel", text)
    else:
        received.append(text)
        raise ValueError("a listener that fails: " + text)


m = Machine()
guid = "{5EED0000-0000-0000-0000-000000000001}"
m.load_reg("[HKEY_LOCAL_MACHINE\\" + RENDER_KEY + guid + "\\Properties]\n"
           "\"{b3f8fa53-0004-438e-9003-51a46e139bfc},2\"=\"HDAUDIO\\\\FUNC_01&VEN_14F1&SUBSYS_103C3059\"\n"
           "\"" + MARKER_VALUE + "\"=dword:00000001\n")
m.add_file(m.common_app_data() + "\\Zelvar Labs\\APO\\presets_103C3059.xml")
m.add_file(m.common_app_data() + "\\Zelvar Labs\\APO\\presets_103C3059_81.xml")
if kind != "none":
    ostrel.set_trace_listener(listener)
service = ostrel.AudioNotify(ostrel.NotificationCallback(), "Software\\Zelvar Labs\\APO\\" + guid, True, False)
m.add_endpoint(guid, notify=True)
m.wait_for_notifications()
PRESET = RENDER_KEY + guid + "\\Properties"
done = wait_for(lambda: m.read_string(PRESET, PRESET_PATH_VALUE) is not None)
service.close()
ostrel.set_trace_listener(None)
m.release()
print("python %s: %s, %d texts" % (kind, "provisioned" if done else "NOT PROVISIONED", len(received)))
sys.exit(0 if done else 1)
