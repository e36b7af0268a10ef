"""Ostrel from Python: the library's C interface (ostrel_c.h) over ctypes.

The same shape as the C++ classes: a notification service (:class:`AudioNotify`) with the three
callbacks of a :class:`NotificationCallback`, its queries and its shutdown; the query helper
(:class:`AudioSupport`); the trace listener (:func:`set_trace_listener`); the form factors; and
the version.

The library is ``ostrel.dll`` on Windows (of the same bitness as Python) and the model's
``libostrel.so`` elsewhere. It is found through the environment variable ``OSTREL_LIBRARY`` (the
library's file, or the folder that holds it), else next to this module, else by the system's own
search (``PATH``, ``LD_LIBRARY_PATH``).

Threads. The host creates, queries, shuts down and closes a service from its own thread, with
COM initialised there, and does not call one service from several threads at once;
:attr:`AudioNotify.registry_path` alone may be read from any thread. A helper's queries may run
on several threads at once. The callbacks come on threads of the platform and of the library,
never from inside a call the host made: ``default_device_changed`` and ``device_added`` on the
platform's notification thread, ``speaker_type_changed_in_registry`` on the service's
speaker-type watcher thread. They may come before the constructor has returned, and two may run
at the same time. A callback must return promptly and must not shut down or close its own
service (that would wait for itself, and raises :class:`RuntimeError` instead). Once
:meth:`AudioNotify.shutdown_notifications`, :meth:`~AudioNotify.dispose` or
:meth:`~AudioNotify.close` has returned, no callback of that service is running or will come.

An exception that a callback or the trace listener raises never reaches the library: it is
reported through :func:`sys.unraisablehook`, as for any ctypes callback, and the library goes
on.

The interpreter's exit closes the services and helpers still open, each waiting for its
callbacks and calls in progress, and drops the trace listener, before the interpreter stops its
threads (from an :mod:`atexit` handler; handlers registered after this module was imported run
before it). From then on no service or helper is made and no listener is set: those raise
:class:`RuntimeError`, and calls on what was closed raise :class:`ValueError`.
"""

import atexit
import ctypes
import enum
import os
import sys
import threading

__version__ = "0.1.0"

__all__ = [
    "AudioNotify",
    "AudioSupport",
    "FormFactor",
    "NotificationCallback",
    "set_trace_listener",
    "version",
]


class FormFactor(enum.IntEnum):
    """What an endpoint plays through. ``NUM_FORM_FACTORS`` is also the answer of a query that
    cannot decide; the speaker-type watcher never reports it."""

    INTERNAL_SPEAKERS = 0
    EXTERNAL_SPEAKERS = 1
    HEADPHONES = 2
    NUM_FORM_FACTORS = 3


class NotificationCallback:
    """The host's side of an :class:`AudioNotify`: override what it wants to be told. Any object
    with some of these methods will do; a method it lacks is not called."""

    def default_device_changed(self, device_id):
        """The default device changed: ``device_id`` is the new default's endpoint id, or empty
        when no device is left. Every flow and role is reported, without telling which."""

    def speaker_type_changed_in_registry(self, reg_path, new_form_factor):
        """The speaker type of the service's endpoint changed: ``reg_path`` is always the
        service's own APO settings path, ``new_form_factor`` a :class:`FormFactor`."""

    def device_added(self, device_id):
        """A device arrived: ``device_id`` is its endpoint id."""


# ---- The library --------------------------------------------------------------------------------

_OK = 0
_BUFFER_TOO_SMALL = 1
# A first buffer that holds an endpoint GUID and most paths; a longer text takes a second call.
_FIRST_BUFFER_CHARS = 128

# ostrel_char is a UTF-16 code unit everywhere (wchar_t on Windows, 16 bits elsewhere), so texts
# cross as 16-bit units: ctypes' c_wchar is 32 bits on Linux.
_units_p = ctypes.POINTER(ctypes.c_uint16)

# Every function and callback of the library is __cdecl: CDLL and CFUNCTYPE.
_TEXT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
_SPEAKER_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)


class _Callbacks(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("context", ctypes.c_void_p),
        ("default_device_changed", _TEXT_CALLBACK),
        ("speaker_type_changed_in_registry", _SPEAKER_CALLBACK),
        ("device_added", _TEXT_CALLBACK),
    ]


def _library_file_name():
    if sys.platform == "win32":
        return "ostrel.dll"
    if sys.platform == "darwin":
        return "libostrel.dylib"
    return "libostrel.so"


def _library_path():
    """Where the library is taken from: OSTREL_LIBRARY, else next to this module, else the bare
    name for the system's search."""
    name = _library_file_name()
    chosen = os.environ.get("OSTREL_LIBRARY")
    if chosen:
        return os.path.join(chosen, name) if os.path.isdir(chosen) else chosen
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    return beside if os.path.exists(beside) else name


_SIGNATURES = {
    "ostrel_version": (ctypes.c_int, []),
    "ostrel_set_trace_listener": (None, [_TEXT_CALLBACK, ctypes.c_void_p]),
    "ostrel_support_create": (ctypes.c_void_p, []),
    "ostrel_support_is_vendor_id": (ctypes.c_int, [ctypes.c_void_p, _units_p, _units_p]),
    "ostrel_support_get_endpoint_guid_from_apo_endpoint": (
        ctypes.c_int, [ctypes.c_void_p, _units_p, _units_p, ctypes.POINTER(ctypes.c_size_t)]),
    "ostrel_support_get_endpoint_form_factor": (ctypes.c_int, [ctypes.c_void_p, _units_p]),
    "ostrel_support_dispose": (None, [ctypes.c_void_p]),
    "ostrel_support_release": (None, [ctypes.c_void_p]),
    "ostrel_notify_create": (
        ctypes.c_void_p, [ctypes.POINTER(_Callbacks), _units_p, ctypes.c_int, ctypes.c_int]),
    "ostrel_notify_registry_path": (
        ctypes.c_int, [ctypes.c_void_p, _units_p, ctypes.POINTER(ctypes.c_size_t)]),
    "ostrel_notify_shutdown_notifications": (None, [ctypes.c_void_p]),
    "ostrel_notify_dispose": (None, [ctypes.c_void_p]),
    "ostrel_notify_release": (None, [ctypes.c_void_p]),
    "ostrel_notify_get_endpoint_form_factor": (ctypes.c_int, [ctypes.c_void_p, _units_p]),
    "ostrel_notify_get_default_endpoint_form_factor": (ctypes.c_int, [ctypes.c_void_p]),
    "ostrel_notify_is_default_endpoint": (ctypes.c_int, [ctypes.c_void_p, _units_p]),
    "ostrel_notify_setup_config_files": (None, [ctypes.c_void_p]),
}

_loaded = None
_load_lock = threading.Lock()


def _lib():
    """The library, loaded on first use, with every function declared."""
    global _loaded
    with _load_lock:
        if _loaded is None:
            path = _library_path()
            try:
                library = ctypes.CDLL(path)
            except OSError as error:
                raise OSError(
                    f"ostrel: cannot load the library {path!r} ({error}); set OSTREL_LIBRARY to "
                    f"its file or folder, or put {_library_file_name()} next to {__file__}"
                ) from error
            for name, (restype, argtypes) in _SIGNATURES.items():
                try:
                    function = getattr(library, name)
                except AttributeError as error:
                    # A library of that name that is not this one (another product's, an old
                    # build): as unusable as none at all, and said the same way.
                    raise OSError(
                        f"ostrel: the library {path!r} is not the Ostrel library (it has no "
                        f"{name}); set OSTREL_LIBRARY to its file or folder, or put "
                        f"{_library_file_name()} next to {__file__}"
                    ) from error
                function.restype = restype
                function.argtypes = argtypes
            _loaded = library
        return _loaded


# ---- Texts --------------------------------------------------------------------------------------

def _to_units(text, name):
    """A str as zero-terminated UTF-16 units. A text with a zero inside would reach the library
    cut short there, so it is refused; lone surrogates pass as they are."""
    if not isinstance(text, str):
        raise TypeError(f"{name} must be a str, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError(f"{name} has a zero character inside; the library would see it cut short")
    data = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
    return (ctypes.c_uint16 * (len(data) // 2)).from_buffer_copy(data)


def _from_units(address):
    """The zero-terminated UTF-16 text at `address` (valid during a callback only) as a str."""
    if not address:
        return ""
    units = ctypes.cast(address, _units_p)
    length = 0
    while units[length]:
        length += 1
    return ctypes.string_at(address, 2 * length).decode("utf-16-le", "surrogatepass")


def _read_text(query):
    """The buffer protocol: call with a buffer, and again with one of the size asked for while
    the text does not fit (it may change meanwhile, so each answer is looked at afresh)."""
    size = _FIRST_BUFFER_CHARS
    while True:
        buffer = (ctypes.c_uint16 * size)()
        chars = ctypes.c_size_t(size)
        result = query(buffer, ctypes.byref(chars))
        if result == _OK and 0 < chars.value <= size:
            return bytes(buffer)[: 2 * (chars.value - 1)].decode("utf-16-le", "surrogatepass")
        if result != _BUFFER_TOO_SMALL or chars.value <= size:
            raise RuntimeError(f"ostrel: the library refused a text buffer (result {result}, "
                               f"{chars.value} characters for {size})")
        size = chars.value


# ---- Handles ------------------------------------------------------------------------------------

class _Handle:
    """A library handle that calls borrow while they run: the release waits for the calls still
    running on other threads, and none starts after the handle is closed. `shut_down` runs on
    the handle once new calls are refused, before those still running are waited for;
    `release` frees it."""

    def __init__(self, address, what, shut_down, release):
        self._address = address
        self._what = what
        self._shut_down = shut_down
        self._release = release
        self._users = 0
        self._closing = False
        self._idle = threading.Condition()

    @property
    def closed(self):
        return self._closing

    def __enter__(self):
        with self._idle:
            if self._closing:
                raise ValueError(f"the {self._what} is closed")
            self._users += 1
            return self._address

    def __exit__(self, *exc):
        with self._idle:
            self._users -= 1
            if self._users == 0:
                self._idle.notify_all()

    def close(self):
        """Refuses new calls, shuts down, waits for the calls still running, then releases.
        False when it was closed already (possibly still closing, on another thread)."""
        with self._idle:
            if self._closing:
                return False
            self._closing = True
        self._shut_down(self._address)
        with self._idle:
            self._idle.wait_for(lambda: self._users == 0)
        self._release(self._address)
        _exit_forgets(self)
        return True


# ---- The interpreter's exit ---------------------------------------------------------------------

# Once the interpreter has begun to finalise, a thread other than the main one that asks for the
# interpreter is stopped where it stands: a callback coming on a library thread, a daemon thread
# coming back from a call into the library. A release that waits for such a callback or call
# then waits for ever, and a library thread stopped inside a callback never returns to the
# library. So the handles still open are closed from an atexit handler, which runs before that,
# while every thread still runs, and none is made once it has begun.
_exit_state = threading.Condition()
_exit_begun = False
_exit_making = 0  # handles being made now
_exit_open = {}  # each open handle (the values are unused), in the order they were made


def _exit_forgets(handle):
    with _exit_state:
        if handle in _exit_open:
            del _exit_open[handle]
            _exit_state.notify_all()


def _make_handle(what, make, shut_down, release):
    """A handle of what `make()` returns (null when the library could not make it: None), kept
    for the exit to close. Refused once the exit has begun."""
    global _exit_making
    with _exit_state:
        if _exit_begun:
            raise RuntimeError(f"ostrel: the interpreter is exiting; no {what} is made now")
        _exit_making += 1
    try:
        address = make()
        if not address:
            return None
        handle = _Handle(address, what, shut_down, release)
        with _exit_state:
            if not _exit_begun:
                _exit_open[handle] = None
                return handle
        # The exit began while the library made it, and waits for this: it goes before the exit
        # goes on.
        handle.close()
        raise RuntimeError(f"ostrel: the interpreter is exiting; no {what} is made now")
    finally:
        with _exit_state:
            _exit_making -= 1
            _exit_state.notify_all()


@atexit.register
def _close_everything_at_exit():
    global _exit_begun
    with _exit_state:
        _exit_begun = True
        _exit_state.wait_for(lambda: _exit_making == 0)
        still_open = list(_exit_open)
    # The newest first, as a host that nests its `with` blocks closes them.
    for handle in reversed(still_open):
        handle.close()
    # Those another thread is closing meanwhile.
    with _exit_state:
        _exit_state.wait_for(lambda: not _exit_open)
    # The listener last, so that it hears the shutdowns; the library calls no Python after it.
    # None can be set once the exit has begun, so one that is not set now stays unset.
    with _listener_lock:
        listening = _listener_key[0] is not None
    if listening:
        set_trace_listener(None)


# ---- The callbacks ------------------------------------------------------------------------------

# What each service's context stands for: the library calls the module's three thunks, which
# live as long as the module, with a key into this table; a service's entry, and so its host's
# callback object, is kept until its release has returned.
_targets = {}
_targets_lock = threading.Lock()
_next_key = [0]
# The service whose callback runs on this thread, and whether the trace listener does.
_running = threading.local()


def _new_key(table, value):
    with _targets_lock:
        _next_key[0] += 1
        table[_next_key[0]] = value
        return _next_key[0]


class _Target:
    def __init__(self, callback):
        self.callback = callback
        self.closed = False


def _dispatch(context, name, *args):
    target = _targets.get(context)
    if target is None or target.closed:
        return
    method = getattr(target.callback, name, None)
    if method is None:
        return
    outer = getattr(_running, "target", None)
    _running.target = target
    try:
        method(*args)
    except BaseException as error:
        # ctypes reports it through sys.unraisablehook and returns to the library; say whose.
        if hasattr(error, "add_note"):
            error.add_note(f"in the host's {name} callback, on a library thread")
        raise
    finally:
        _running.target = outer


@_TEXT_CALLBACK
def _on_default_device_changed(context, device_id):
    _dispatch(context, "default_device_changed", _from_units(device_id))


@_SPEAKER_CALLBACK
def _on_speaker_type_changed(context, reg_path, new_form_factor):
    _dispatch(context, "speaker_type_changed_in_registry", _from_units(reg_path),
              FormFactor(new_form_factor))


@_TEXT_CALLBACK
def _on_device_added(context, device_id):
    _dispatch(context, "device_added", _from_units(device_id))


# ---- The query helper ---------------------------------------------------------------------------

class AudioSupport:
    """Questions about the machine's render endpoints, answered from the registry. Reads only.

    Its queries may run on several threads at once; :meth:`dispose` and :meth:`close` wait for
    those still running. Use it in a ``with`` block, or close it."""

    def __init__(self):
        handle = _make_handle("query helper", lambda: _lib().ostrel_support_create(),
                              lambda address: None, _lib().ostrel_support_release)
        if handle is None:
            raise RuntimeError("ostrel: the library could not make the query helper")
        self._handle = handle

    def get_endpoint_guid_from_apo_endpoint(self, apo_reg_path):
        """The render endpoint GUID in braces whose APO settings path equals `apo_reg_path`
        without regard to letter case, or ''; the first endpoint in registry order wins."""
        path = _to_units(apo_reg_path, "apo_reg_path")
        with self._handle as support:
            return _read_text(lambda buffer, chars:
                              _lib().ostrel_support_get_endpoint_guid_from_apo_endpoint(
                                  support, path, buffer, chars))

    def is_vendor_id(self, apo_reg_path, vendor_id):
        """Whether any render endpoint carries `vendor_id` (for example "VEN_14F1") in one of
        its plain string device properties; cached for the pair for the helper's life, the path
        only naming the cache entry. False after :meth:`dispose`."""
        path = _to_units(apo_reg_path, "apo_reg_path")
        vendor = _to_units(vendor_id, "vendor_id")
        with self._handle as support:
            return _lib().ostrel_support_is_vendor_id(support, path, vendor) != 0

    def get_endpoint_form_factor(self, device_id):
        """The form factor of the endpoint whose Core Audio id is `device_id`, or
        ``NUM_FORM_FACTORS`` when it cannot be decided. Works after :meth:`dispose` too."""
        device = _to_units(device_id, "device_id")
        with self._handle as support:
            return FormFactor(_lib().ostrel_support_get_endpoint_form_factor(support, device))

    def dispose(self):
        """Drops the vendor-id cache, as the C++ class's Dispose; the helper still answers."""
        with self._handle as support:
            _lib().ostrel_support_dispose(support)

    def close(self):
        """Releases the helper; nothing works after it. A second call does nothing."""
        self._handle.close()

    @property
    def closed(self):
        return self._handle.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle is not None:
            handle.close()


# ---- The notification service -------------------------------------------------------------------

class AudioNotify:
    """The notification service for the endpoint whose APO settings path is `registry_path`:
    the speaker-type watcher always, device notifications when
    `register_for_device_notifications`, the headset watcher when `monitor_ep_settings`.

    `callback` is the host's side (a :class:`NotificationCallback`, any object with some of its
    methods, or None). Use the service in a ``with`` block, or close it: a service that is only
    dropped is released when it is collected."""

    def __init__(self, callback, registry_path, register_for_device_notifications,
                 monitor_ep_settings):
        path = _to_units(registry_path, "registry_path")
        target = self._target = _Target(callback)
        key = _new_key(_targets, target)
        callbacks = _Callbacks(size=ctypes.sizeof(_Callbacks), context=key)
        if callback is not None:
            if hasattr(callback, "default_device_changed"):
                callbacks.default_device_changed = _on_default_device_changed
            if hasattr(callback, "speaker_type_changed_in_registry"):
                callbacks.speaker_type_changed_in_registry = _on_speaker_type_changed
            if hasattr(callback, "device_added"):
                callbacks.device_added = _on_device_added

        # What closes the service holds its target and key, never the service itself, which a
        # host may drop to have it released.
        def shut_down(address):
            target.closed = True
            _lib().ostrel_notify_shutdown_notifications(address)

        def release(address):
            _lib().ostrel_notify_release(address)
            with _targets_lock:
                _targets.pop(key, None)

        # Callbacks may come before this returns: the target is in the table already.
        handle = None
        try:
            handle = _make_handle("service", lambda: _lib().ostrel_notify_create(
                ctypes.byref(callbacks) if callback is not None else None, path,
                1 if register_for_device_notifications else 0, 1 if monitor_ep_settings else 0),
                shut_down, release)
        finally:
            if handle is None:
                with _targets_lock:
                    _targets.pop(key, None)
        if handle is None:
            raise RuntimeError("ostrel: the library could not start the service")
        self._handle = handle

    @property
    def registry_path(self):
        """The APO settings path given to the constructor, unchanged. Safe from any thread."""
        with self._handle as notify:
            return _read_text(lambda buffer, chars:
                              _lib().ostrel_notify_registry_path(notify, buffer, chars))

    def shutdown_notifications(self):
        """Withdraws the device notifications and stops the watchers, waiting for the callbacks
        still running; afterwards no callback comes, and the queries still answer."""
        self._refuse_inside_own_callback()
        with self._handle as notify:
            _lib().ostrel_notify_shutdown_notifications(notify)

    def dispose(self):
        """The shutdown, then the release of the service's helper, as the C++ class's Dispose:
        :meth:`get_endpoint_form_factor` with a path then answers ``NUM_FORM_FACTORS``, the
        other queries still answer."""
        self._refuse_inside_own_callback()
        with self._handle as notify:
            _lib().ostrel_notify_dispose(notify)

    def close(self):
        """Shuts the service down and releases it; nothing works after it. A second call does
        nothing."""
        self._refuse_inside_own_callback()
        self._handle.close()

    @property
    def closed(self):
        return self._handle.closed

    def get_endpoint_form_factor(self, apo_reg_path=None):
        """With a path, the form factor of the service's own endpoint (the driver's flags, then
        the codec's headphone state for a "VEN_14F1" or "VEN_111D" codec; the path names only
        the vendor-id cache entries used). Without, the form factor of the default render
        endpoint of the multimedia role, from its driver flags. ``NUM_FORM_FACTORS`` when
        undecided."""
        if apo_reg_path is None:
            with self._handle as notify:
                return FormFactor(_lib().ostrel_notify_get_default_endpoint_form_factor(notify))
        path = _to_units(apo_reg_path, "apo_reg_path")
        with self._handle as notify:
            return FormFactor(_lib().ostrel_notify_get_endpoint_form_factor(notify, path))

    def is_default_endpoint(self, device_id):
        """Whether `device_id`, an endpoint GUID in braces, names the default render endpoint
        of the console role (letter case ignored); False also when the test fails."""
        device = _to_units(device_id, "device_id")
        with self._handle as notify:
            return _lib().ostrel_notify_is_default_endpoint(notify, device) != 0

    def setup_config_files(self):
        """Writes each render endpoint's preset file path into its device properties, where the
        file exists and the endpoint allows it."""
        with self._handle as notify:
            _lib().ostrel_notify_setup_config_files(notify)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle is None:
            return
        if (getattr(_running, "target", None) is self._target
                or getattr(_running, "in_trace_listener", False)):
            # Dropped inside its own callback: the release would wait for this very call.
            threading.Thread(target=handle.close, name="ostrel release").start()
        else:
            handle.close()

    def _refuse_inside_own_callback(self):
        if getattr(_running, "target", None) is self._target:
            raise RuntimeError("ostrel: a service cannot be shut down from inside its own "
                               "callback: the shutdown waits for the callbacks still running, "
                               "this one included")
        if getattr(_running, "in_trace_listener", False):
            raise RuntimeError("ostrel: a service cannot be shut down from inside the trace "
                               "listener: the shutdown waits for the listener's calls in "
                               "progress, this one among them")


# ---- The trace texts and the version ------------------------------------------------------------

_listeners = {}
_listener_lock = threading.Lock()
_listener_key = [None]


@_TEXT_CALLBACK
def _on_trace(context, text):
    listener = _listeners.get(context)
    if listener is None:
        return
    outer = getattr(_running, "in_trace_listener", False)
    _running.in_trace_listener = True
    try:
        listener(_from_units(text))
    finally:
        _running.in_trace_listener = outer


def set_trace_listener(listener):
    """Sends the library's diagnostic texts ("AudioNotify, reg path is ...", "Read speaker type:
    2", ...) to `listener` (called with one str), or discards them for None. Once it has
    returned, the listener it replaced is not running and will not be called.

    The listener is called on whichever thread of the library or the host sends the text,
    possibly on several at once, and must return promptly. It may call the library (the texts
    that this sends come to it too), except to set the listener or to shut down, dispose or close
    a service: each of those waits for the calls in progress, this one among them, and raises
    RuntimeError instead."""
    if getattr(_running, "in_trace_listener", False):
        raise RuntimeError("ostrel: the trace listener cannot be set from inside a trace listener")
    with _listener_lock:
        if listener is not None and _exit_begun:
            raise RuntimeError("ostrel: the interpreter is exiting; no trace listener is set now")
        replaced = _listener_key[0]
        if listener is None:
            _lib().ostrel_set_trace_listener(_TEXT_CALLBACK(), None)
            _listener_key[0] = None
        else:
            key = _new_key(_listeners, listener)
            _lib().ostrel_set_trace_listener(_on_trace, key)
            _listener_key[0] = key
        # The library no longer calls the replaced listener, nor runs a call of it.
        if replaced is not None:
            with _targets_lock:
                del _listeners[replaced]


def version():
    """The version of the library that is loaded, as (major, minor, patch)."""
    number = _lib().ostrel_version()
    return (number // 1000000, number // 1000 % 1000, number % 1000)
