"""The package as a user installs it: `pip install bindings/python` offline, into a fresh
virtual environment, and the library found through OSTREL_LIBRARY or next to the module."""

import ctypes.util
import os
import subprocess
import sys

import pytest

import ostrel

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A virtual environment with the package installed by pip, from this tree, with no index."""
    env_dir = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(env_dir)], check=True)
    python = os.path.join(env_dir, "Scripts" if sys.platform == "win32" else "bin", "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check",
                    "--quiet", HERE], check=True)
    return python


def _run(python, code, **environment):
    env = {key: value for key, value in os.environ.items()
           if key not in ("OSTREL_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(environment)
    # Run from elsewhere than this tree, so that only the installed package can be imported.
    return subprocess.run([python, "-c", code], env=env, cwd="/", capture_output=True, text=True)


def test_pip_installs_the_package_offline(installed):
    shown = _run(installed, "import ostrel, importlib.metadata as m; "
                            "print(ostrel.__file__, m.version('ostrel'))")
    assert shown.returncode == 0, shown.stderr
    module, version = shown.stdout.split()
    assert "site-packages" in module and version == ostrel.__version__


def test_the_library_is_found_through_the_environment_or_next_to_the_module(installed):
    library = ostrel._library_path()
    code = "import ostrel; print(ostrel.version())"
    for chosen in (library, os.path.dirname(library)):
        found = _run(installed, code, OSTREL_LIBRARY=chosen)
        assert found.stdout.strip() == str(ostrel.version()), found.stderr

    # No library at all, and a library that is another one: the same error, which says what to
    # do about it.
    refused = "import ostrel\ntry:\n    ostrel.version()\nexcept OSError as error:\n    print(error)\n"
    for environment in ({}, {"OSTREL_LIBRARY": ctypes.util.find_library("m")}):
        shown = _run(installed, refused, **environment)
        assert shown.returncode == 0, shown.stderr
        assert "OSTREL_LIBRARY" in shown.stdout, environment

    folder = _run(installed, "import ostrel, os; print(os.path.dirname(ostrel.__file__))").stdout.strip()
    beside = os.path.join(folder, os.path.basename(library))
    os.symlink(library, beside)
    try:
        found = _run(installed, code)
        assert found.stdout.strip() == str(ostrel.version()), found.stderr
    finally:
        os.remove(beside)
