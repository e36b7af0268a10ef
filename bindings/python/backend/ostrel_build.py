"""A build backend (PEP 517) for the ostrel package that needs nothing but the standard library:
it writes the wheel, a zip of the package and its metadata, itself. The project's metadata is
read from pyproject.toml."""

import base64
import hashlib
import os
import tarfile
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11: the few keys used here, read plainly
    tomllib = None

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "ostrel"


def _project():
    path = os.path.join(_HERE, "pyproject.toml")
    if tomllib is not None:
        with open(path, "rb") as file:
            return tomllib.load(file)["project"]
    project, section = {}, None
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[project]" and "=" in line:
                key, value = (part.strip() for part in line.split("=", 1))
                project[key] = value.strip('"')
    return project


def _metadata():
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
        "Description-Content-Type: text/markdown",
        "",
    ]
    with open(os.path.join(_HERE, project["readme"]), encoding="utf-8") as file:
        return project, "\n".join(lines) + "\n" + file.read()


def _sources():
    for name in sorted(os.listdir(os.path.join(_HERE, _PACKAGE))):
        if name.endswith(".py"):
            yield f"{_PACKAGE}/{name}", os.path.join(_HERE, _PACKAGE, name)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project, metadata = _metadata()
    stem = f"{project['name']}-{project['version']}"
    wheel_name = f"{stem}-py3-none-any.whl"
    info = f"{stem}.dist-info"
    files = [(name, open(path, "rb").read()) for name, path in _sources()]
    files.append((f"{info}/METADATA", metadata.encode()))
    files.append((f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: ostrel_build\n"
                                   b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    record = [_record_line(name, data) for name, data in files] + [f"{info}/RECORD,,"]
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            wheel.writestr(name, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    project, metadata = _metadata()
    stem = f"{project['name']}-{project['version']}"
    with tarfile.open(os.path.join(sdist_directory, f"{stem}.tar.gz"), "w:gz") as sdist:
        for name in ["pyproject.toml", project["readme"], "backend/ostrel_build.py"]:
            sdist.add(os.path.join(_HERE, name), f"{stem}/{name}")
        for name, path in _sources():
            sdist.add(path, f"{stem}/{name}")
    return f"{stem}.tar.gz"
