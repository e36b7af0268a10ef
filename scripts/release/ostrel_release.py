#!/usr/bin/env python3
"""The release's own tools, for scripts/package and the package stage's checks.

    zip DIR OUT.zip             DIR as one folder in a zip that is the same bytes at every build
    symbols DROP                DROP/symbols/: each PE file of DROP/bin and its PDB, as a symbol
                                server lays them out
    sbom ...                    the SPDX 2.3 document of a release folder
    sums DIR FILE...            DIR/SHA256SUMS over the files
    check-pdb PE PDB            the PDB is the PE's, and an exported function symbolizes from it
    check-symbols DROP          each file of DROP/symbols is where its own keys say
    check-hardening PE...       every PE file's mitigations and imports
    check-sbom SBOM DIR         the SBOM's required fields, and its checksums against DIR

Each archive that the release makes (the drop's zip, and the packages that later join it) is
written by write_zip: entries in sorted order, each stamped with SOURCE_DATE_EPOCH and fixed
permissions, so that two builds of one commit give the same bytes. A check prints what it found
wrong and exits 1; otherwise it prints one line saying what holds.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zipfile


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


# ---- The archives ----

def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None or not value.isdigit():
        fail("SOURCE_DATE_EPOCH must be set to the commit's time (seconds since 1970)")
    return int(value)


def write_zip(out_path, entries):
    """Writes a zip of entries, (name in the archive, path on disk) pairs, in sorted order of the
    names, each dated SOURCE_DATE_EPOCH (in UTC; zip has no time before 1980), with the same
    attributes whatever the files' own, so that the same files make the same bytes."""
    stamp = time.gmtime(max(source_date_epoch(), 315532800))[:6]
    names = [name for name, _ in entries]
    if len(set(names)) != len(names):
        fail(f"{out_path}: two entries of one name")
    with zipfile.ZipFile(out_path, "w") as archive:
        for name, path in sorted(entries):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the permissions below are read as such
            info.external_attr = (0o100644 << 16)
            with open(path, "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)


def folder_entries(folder, root_name):
    entries = []
    for directory, subfolders, files in os.walk(folder):
        subfolders.sort()
        for file_name in files:
            path = os.path.join(directory, file_name)
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            entries.append((f"{root_name}/{relative}", path))
    return entries


def command_zip(args):
    write_zip(args.out, folder_entries(args.folder, os.path.basename(os.path.normpath(args.folder))))


# ---- PE files ----

IMAGE_DLLCHARACTERISTICS = {
    0x0020: "HIGH_ENTROPY_VA",
    0x0040: "DYNAMIC_BASE",
    0x0080: "FORCE_INTEGRITY",
    0x0100: "NX_COMPAT",
    0x0400: "NO_SEH",
    0x4000: "GUARD_CF",
}


class PE:
    """What the checks and the symbol layout read of a PE file: its header's fields, the imported
    DLLs, the exports, the CodeView record of its debug directory and its certificate table."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        data = self.data
        if data[:2] != b"MZ":
            raise ValueError(f"{path}: not a PE file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: not a PE file")
        self.machine, sections, self.timestamp, _, _, optional_size, self.characteristics = \
            struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.is64 = magic == 0x20B
        if self.is64:
            self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
            self.size_of_image = struct.unpack_from("<I", data, optional + 56)[0]
            self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
            directories = optional + 112
        else:
            self.image_base = struct.unpack_from("<I", data, optional + 28)[0]
            self.size_of_image = struct.unpack_from("<I", data, optional + 56)[0]
            self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
            directories = optional + 96
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(count)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, virtual_size, virtual_address, raw_size, raw_pointer = \
                struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("latin-1"), virtual_address,
                                  max(virtual_size, raw_size), raw_pointer, raw_size))

    def offset(self, rva):
        for _, address, size, pointer, raw_size in self.sections:
            if address <= rva < address + size and rva - address < raw_size:
                return pointer + rva - address
        raise ValueError(f"{self.path}: address {rva:#x} is in no section")

    def text(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imports(self):
        rva, size = self.directory(1)
        names = []
        if not size:
            return names
        at = self.offset(rva)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or thunks):
                return names
            names.append(self.text(name))
            at += 20

    def exports(self):
        """The exported names and their RVAs."""
        rva, size = self.directory(0)
        if not size:
            return {}
        at = self.offset(rva)
        _, _, _, _, _, _, functions, names, addresses, name_pointers, ordinals = \
            struct.unpack_from("<IIHHIIIIIII", self.data, at)
        result = {}
        for i in range(names):
            name = self.text(struct.unpack_from("<I", self.data, self.offset(name_pointers) + 4 * i)[0])
            ordinal = struct.unpack_from("<H", self.data, self.offset(ordinals) + 2 * i)[0]
            result[name] = struct.unpack_from("<I", self.data, self.offset(addresses) + 4 * ordinal)[0]
        return result

    def codeview(self):
        """(GUID as in a PDB's summary, age, PDB file name) of the debug directory's CodeView
        record, or None."""
        rva, size = self.directory(6)
        for i in range(size // 28):
            entry = self.offset(rva) + 28 * i
            _, _, _, _, kind, _, _, pointer = struct.unpack_from("<IIHHIIII", self.data, entry)
            if kind != 2 or self.data[pointer:pointer + 4] != b"RSDS":
                continue
            guid = uuid.UUID(bytes_le=self.data[pointer + 4:pointer + 20])
            age = struct.unpack_from("<I", self.data, pointer + 20)[0]
            end = self.data.index(b"\0", pointer + 24)
            return str(guid).upper(), age, self.data[pointer + 24:end].decode("utf-8")
        return None

    def signed(self):
        return self.directory(4)[1] != 0

    def flags(self):
        return [name for bit, name in IMAGE_DLLCHARACTERISTICS.items() if self.dll_characteristics & bit]


def pdb_key(guid, age):
    return guid.replace("-", "") + f"{age:X}"


def pe_key(pe):
    return f"{pe.timestamp:08X}{pe.size_of_image:x}"


# ---- The symbol server's layout ----

def command_symbols(args):
    symbols = os.path.join(args.drop, "symbols")
    placed = {}
    for arch in sorted(os.listdir(os.path.join(args.drop, "bin"))):
        folder = os.path.join(args.drop, "bin", arch)
        for name in sorted(os.listdir(folder)):
            if not name.lower().endswith((".dll", ".exe")):
                continue
            pe = PE(os.path.join(folder, name))
            record = pe.codeview()
            if record is None:
                fail(f"{pe.path}: no CodeView record, so no debugger can match a PDB to it")
            guid, age, pdb_name = record
            pdb = os.path.join(folder, pdb_name)
            if not os.path.isfile(pdb):
                fail(f"{pe.path} names {pdb_name}, which is not beside it")
            for source, target in ((pe.path, f"{name}/{pe_key(pe)}/{name}"),
                                   (pdb, f"{pdb_name}/{pdb_key(guid, age)}/{pdb_name}")):
                if target in placed:
                    fail(f"symbols/{target}: both {placed[target]} and {source}")
                placed[target] = source
                destination = os.path.join(symbols, *target.split("/"))
                os.makedirs(os.path.dirname(destination), exist_ok=True)
                shutil.copyfile(source, destination)
    print(f"symbols: {len(placed)} files")


def pdb_summary(pdbutil, pdb):
    result = subprocess.run([pdbutil, "dump", "-summary", pdb], capture_output=True, text=True)
    guid = re.search(r"GUID: \{([0-9A-F-]+)\}", result.stdout)
    age = re.search(r"Age: (\d+)", result.stdout)
    if result.returncode != 0 or not guid or not age:
        return None
    return guid.group(1), int(age.group(1))


def command_check_symbols(args):
    problems = []
    symbols = os.path.join(args.drop, "symbols")
    count = 0
    for directory, _, files in os.walk(symbols):
        for name in files:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, symbols).split(os.sep)
            count += 1
            if len(relative) != 3 or relative[0] != name:
                problems.append(f"symbols/{'/'.join(relative)} is not <file>/<key>/<file>")
                continue
            if name.lower().endswith(".pdb"):
                summary = pdb_summary(args.pdbutil, path)
                key = pdb_key(*summary) if summary else "(unreadable)"
            else:
                key = pe_key(PE(path))
            if key != relative[1]:
                problems.append(f"symbols/{'/'.join(relative)}: its key is {key}")
    if problems or count == 0:
        fail("the symbol layout:\n  " + "\n  ".join(problems or ["symbols/ holds nothing"]))
    print(f"the symbol layout holds: {count} files, each under its own key")


def command_check_pdb(args):
    pe = PE(args.pe)
    record = pe.codeview()
    summary = pdb_summary(args.pdbutil, args.pdb)
    problems = []
    if record is None:
        problems.append(f"{args.pe} has no CodeView record")
    if summary is None:
        problems.append(f"{args.pdb} is no PDB that llvm-pdbutil reads")
    if record and summary and (record[0], record[1]) != summary:
        problems.append(f"{args.pdb} is GUID {summary[0]} age {summary[1]}, but {args.pe} asks for "
                        f"GUID {record[0]} age {record[1]}")
    if problems:
        fail("\n".join(problems))
    if not args.function:
        print(f"{args.pdb} is the PDB of {args.pe} ({record[0]}, age {record[1]})")
        return
    # An exported function's address, symbolized from the PE and the PDB alone: both are copied
    # into an empty folder, where nothing else can answer.
    exports = pe.exports()
    if args.function not in exports:
        fail(f"{args.pe} does not export {args.function}")
    address = pe.image_base + exports[args.function]
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copyfile(args.pe, os.path.join(scratch, os.path.basename(args.pe)))
        shutil.copyfile(args.pdb, os.path.join(scratch, record[2]))
        result = subprocess.run([args.symbolizer, "--obj=" + os.path.basename(args.pe), "--demangle",
                                 f"{address:#x}"], capture_output=True, text=True, cwd=scratch)
    lines = result.stdout.splitlines()
    function = lines[0] if lines else ""
    where = lines[1] if len(lines) > 1 else ""
    if args.function not in function:
        fail(f"{args.pe}: {address:#x} ({args.function}) symbolizes to {function!r} from {args.pdb}")
    if args.source and not re.search(re.escape(args.source) + r":[1-9][0-9]*", where):
        fail(f"{args.pe}: {args.function} symbolizes to no line of {args.source} ({where!r})")
    print(f"{args.pdb} is the PDB of {args.pe} ({record[0]}, age {record[1]}); "
          f"{args.function} symbolizes to {function} {where}".rstrip())


# ---- Hardening ----

# The system DLLs that the release's binaries may import: what the library and its example host
# call, all of Windows itself, and the C runtime that mingw-w64 links.
SYSTEM_DLLS = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll",
               "shell32.dll", "user32.dll", "version.dll", "propsys.dll"}
OWN_DLLS = {"ostrel.dll"}


def command_check_hardening(args):
    problems = []
    for path in args.files:
        pe = PE(path)
        flags = pe.flags()
        wanted = ["DYNAMIC_BASE", "NX_COMPAT"] + (["HIGH_ENTROPY_VA"] if pe.is64 else [])
        for flag in wanted:
            if flag not in flags:
                problems.append(f"{path}: no {flag}")
        if pe.characteristics & 0x0001:
            problems.append(f"{path}: its relocations are stripped, so it cannot move")
        for name in pe.imports():
            if name.lower() not in SYSTEM_DLLS | OWN_DLLS:
                problems.append(f"{path} imports {name}, which is not a system DLL")
        pdb = os.path.splitext(path)[0] + ".pdb"
        if not os.path.isfile(pdb):
            problems.append(f"{path}: no {os.path.basename(pdb)} beside it to show its stack protector")
            continue
        publics = subprocess.run([args.pdbutil, "dump", "-publics", pdb], capture_output=True, text=True)
        if "__stack_chk_fail" not in publics.stdout or "__stack_chk_guard" not in publics.stdout:
            problems.append(f"{path}: no stack protector (__stack_chk_fail and __stack_chk_guard)")
        print(f"{path}: {' '.join(sorted(flags))}; imports {', '.join(pe.imports())}")
    if problems:
        fail("hardening:\n  " + "\n  ".join(problems))
    print(f"hardening holds for {len(args.files)} PE files")


# ---- The SBOM ----

# The licence of each component by the Debian package it comes from, as the package's copyright
# file (/usr/share/doc/<package>/copyright, whose checksum the SBOM records) gives it. A component
# from another package has no licence here, and the SBOM is not made until one is added.
COMPONENTS = {
    "libstdc++": ("g++-mingw-w64-{arch}-posix", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    "libgcc": ("gcc-mingw-w64-{arch}-posix", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    "libssp": ("gcc-mingw-w64-{arch}-posix", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    "winpthreads": ("mingw-w64-{arch}-dev", "MIT AND BSD-3-Clause"),
    "mingw-w64 runtime": ("mingw-w64-{arch}-dev", "ZPL-2.1"),
}


def component_of(path):
    """The component a file of the link comes from, by its name."""
    name = os.path.basename(path)
    if name in ("libstdc++.a", "libsupc++.a"):
        return "libstdc++"
    if name in ("libgcc.a", "libgcc_eh.a", "crtbegin.o", "crtend.o"):
        return "libgcc"
    if name in ("libssp.a", "libssp_nonshared.a"):
        return "libssp"
    if name in ("libpthread.a", "libwinpthread.a"):
        return "winpthreads"
    return "mingw-w64 runtime"


def link_inputs(log):
    """The files outside the build that a link took code from: each archive that lld loaded a
    member of, and each object it was given by path (crt2.o, crtbegin.o), from lld's --verbose."""
    with open(log, errors="replace") as f:
        text = f.read()
    lines = text.splitlines()
    read = {}
    for path in re.findall(r"^ld\.lld: Reading (\S+\.a)$", text, re.M):
        read.setdefault(os.path.basename(path), set()).add(path)
    used = set()
    for archive in set(re.findall(r"^ld\.lld: Loaded (\S+?\.a)\(", text, re.M)):
        paths = read.get(os.path.basename(archive), set())
        system = {path for path in paths if path.startswith("/usr/")}
        if len(system) > 1 or (system and len(paths) > 1):
            fail(f"{log}: a member of {archive} was loaded, but which archive it came from is not clear")
        # An archive that was read from no system folder is the build's own (its objects): the
        # library itself.
        used.update(system)
    command = lines[0].split() if lines else []
    used.update(word for word in command if word.startswith("/usr/") and word.endswith(".o"))
    return used


def dpkg_owner(path):
    result = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"dpkg knows of no package that holds {path}")
    return result.stdout.split(":", 1)[0].strip()


def dpkg_field(package, field):
    result = subprocess.run(["dpkg-query", "-W", "-f", "${" + field + "}", package],
                            capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"dpkg-query knows of no package {package}")
    return result.stdout.strip()


def file_checksums(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha1.update(block)
            sha256.update(block)
    return sha1.hexdigest(), sha256.hexdigest()


def spdx_id(text):
    return re.sub(r"[^A-Za-z0-9.-]", "-", text)


def command_sbom(args):
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(source_date_epoch()))
    release = args.release_dir
    # Every file of the drop's folder and every artefact beside it, by its path in the release.
    paths = []
    for directory, subfolders, files in os.walk(os.path.join(release, args.drop)):
        subfolders.sort()
        paths += [os.path.relpath(os.path.join(directory, name), release) for name in files]
    paths += args.artefact
    paths = sorted(path.replace(os.sep, "/") for path in paths)

    files, relationships = [], []
    document = "SPDXRef-DOCUMENT"
    library = "SPDXRef-Package-ostrel"
    relationships.append({"spdxElementId": document, "relationshipType": "DESCRIBES",
                          "relatedSpdxElement": library})
    file_ids = {}
    for index, path in enumerate(paths):
        sha1, sha256 = file_checksums(os.path.join(release, path))
        file_id = f"SPDXRef-File-{index}-{spdx_id(os.path.basename(path))}"
        file_ids[path] = file_id
        files.append({"SPDXID": file_id, "fileName": "./" + path,
                      "checksums": [{"algorithm": "SHA1", "checksumValue": sha1},
                                    {"algorithm": "SHA256", "checksumValue": sha256}],
                      "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
        relationships.append({"spdxElementId": library, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": file_id})

    packages = [{"SPDXID": library, "name": "ostrel", "versionInfo": args.version,
                 "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
                 "licenseConcluded": "NOASSERTION", "licenseDeclared": args.license,
                 "copyrightText": "NOASSERTION", "primaryPackagePurpose": "LIBRARY",
                 "summary": "Audio endpoint notifications, queries and preset provisioning for "
                            "Windows (ostrel.dll, 32-bit and 64-bit)"}]
    # The components that each shipped binary links statically, from its link's log.
    components = {}
    for spec in args.link_log:
        binary, arch, log = spec.split("=", 2)
        if binary not in file_ids:
            fail(f"{binary} (of {log}) is not a file of the release")
        for path in sorted(link_inputs(log)):
            component = component_of(path)
            package = dpkg_owner(path)
            expected, licence = COMPONENTS[component]
            if package != expected.format(arch=arch.replace("_", "-")):
                fail(f"{path} ({component}) comes from {package}, not {expected.format(arch=arch)}:"
                     " its licence is not known here")
            key = (component, arch)
            if key not in components:
                version = dpkg_field(package, "Version")
                source = dpkg_field(package, "source:Package")
                copyright_file = f"/usr/share/doc/{package}/copyright"
                copyright_sum = file_checksums(copyright_file)[1] if os.path.isfile(copyright_file) else None
                if copyright_sum is None:
                    fail(f"{package} has no {copyright_file}")
                components[key] = {
                    "SPDXID": f"SPDXRef-Package-{spdx_id(component)}-{spdx_id(arch)}",
                    "name": component, "versionInfo": version,
                    "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION",
                    "filesAnalyzed": False, "licenseConcluded": "NOASSERTION",
                    "licenseDeclared": licence, "copyrightText": "NOASSERTION",
                    "primaryPackagePurpose": "LIBRARY",
                    "sourceInfo": f"Debian package {package} {version} (source package {source}), "
                                  f"for {arch}-w64-mingw32",
                    "licenseComments": f"As {copyright_file} gives it (SHA-256 {copyright_sum})",
                    "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                      "referenceLocator": f"pkg:deb/debian/{package}@"
                                      + version.replace("+", "%2B").replace(":", "%3A")}],
                    "files": set()}
            components[key]["files"].add(os.path.basename(path))
            relation = {"spdxElementId": file_ids[binary], "relationshipType": "STATIC_LINK",
                        "relatedSpdxElement": components[key]["SPDXID"]}
            if relation not in relationships:
                relationships.append(relation)
    for key in sorted(components):
        component = components[key]
        component["comment"] = "Linked from " + ", ".join(sorted(component.pop("files")))
        packages.append(component)

    # The namespace is the document's own: it follows from what it lists.
    digest = hashlib.sha256(json.dumps([files, packages], sort_keys=True).encode()).hexdigest()
    sbom = {"spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": document,
            "name": f"ostrel-{args.version}",
            "documentNamespace": f"https://spdx.org/spdxdocs/ostrel-{args.version}-{digest[:32]}",
            "creationInfo": {"created": created, "creators": ["Tool: ostrel scripts/package"]},
            "packages": packages, "files": files, "relationships": relationships}
    with open(args.out, "w", newline="\n") as f:
        json.dump(sbom, f, indent=2, sort_keys=False)
        f.write("\n")
    print(f"sbom: {len(files)} files, {len(packages) - 1} components")


def command_check_sbom(args):
    with open(args.sbom) as f:
        sbom = json.load(f)
    problems = []
    for field in ("spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo"):
        if field not in sbom:
            problems.append(f"no {field}")
    if sbom.get("spdxVersion") != "SPDX-2.3":
        problems.append(f"spdxVersion is {sbom.get('spdxVersion')!r}, not SPDX-2.3")
    if sbom.get("dataLicense") != "CC0-1.0":
        problems.append("dataLicense is not CC0-1.0")
    if sbom.get("SPDXID") != "SPDXRef-DOCUMENT":
        problems.append("the document's SPDXID is not SPDXRef-DOCUMENT")
    if not re.match(r"^[a-z][a-z0-9+.-]*:", sbom.get("documentNamespace", "")) or "#" in sbom.get("documentNamespace", ""):
        problems.append("documentNamespace is no URI without a fragment")
    info = sbom.get("creationInfo", {})
    if not re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", info.get("created", "")):
        problems.append("creationInfo.created is not YYYY-MM-DDThh:mm:ssZ")
    if not info.get("creators"):
        problems.append("creationInfo has no creators")
    ids = {sbom.get("SPDXID")}
    for package in sbom.get("packages", []):
        for field in ("SPDXID", "name", "downloadLocation"):
            if field not in package:
                problems.append(f"package {package.get('name', '?')}: no {field}")
        if package.get("filesAnalyzed", True) and "packageVerificationCode" not in package:
            problems.append(f"package {package.get('name')}: files analyzed but no verification code")
        ids.add(package.get("SPDXID"))
    listed = {}
    for entry in sbom.get("files", []):
        for field in ("SPDXID", "fileName", "checksums"):
            if field not in entry:
                problems.append(f"file {entry.get('fileName', '?')}: no {field}")
        ids.add(entry.get("SPDXID"))
        sums = {c["algorithm"]: c["checksumValue"] for c in entry.get("checksums", [])}
        if "SHA1" not in sums or "SHA256" not in sums:
            problems.append(f"{entry.get('fileName')}: no SHA1 and SHA256 checksums")
        listed[entry.get("fileName", "")[2:]] = sums
    for ident in ids:
        if not re.match(r"^SPDXRef-[A-Za-z0-9.-]+$", ident or ""):
            problems.append(f"{ident!r} is no SPDX identifier")
    if len(ids) != 1 + len(sbom.get("packages", [])) + len(sbom.get("files", [])):
        problems.append("two elements share an SPDXID")
    for relation in sbom.get("relationships", []):
        for end in ("spdxElementId", "relatedSpdxElement"):
            if relation.get(end) not in ids:
                problems.append(f"a relationship names {relation.get(end)!r}, which is not an element")
    if not any(r.get("relationshipType") == "DESCRIBES" and r.get("spdxElementId") == "SPDXRef-DOCUMENT"
               for r in sbom.get("relationships", [])):
        problems.append("the document DESCRIBES nothing")
    # Against the files: each listed one is there with its checksum, and each one there is listed.
    on_disk = set()
    for root in args.folders:
        for directory, _, files in os.walk(os.path.join(args.release_dir, root)):
            on_disk.update(os.path.relpath(os.path.join(directory, name), args.release_dir).replace(os.sep, "/")
                           for name in files)
    on_disk.update(args.artefact)
    for path in sorted(on_disk - set(listed)):
        problems.append(f"{path} is in the release but not in the SBOM")
    for path, sums in sorted(listed.items()):
        full = os.path.join(args.release_dir, path)
        if not os.path.isfile(full):
            problems.append(f"{path} is in the SBOM but not in the release")
            continue
        sha1, sha256 = file_checksums(full)
        if sums.get("SHA1") != sha1 or sums.get("SHA256") != sha256:
            problems.append(f"{path}: its checksums are not the SBOM's")
    if problems:
        fail(f"{args.sbom}:\n  " + "\n  ".join(problems))
    print(f"{os.path.basename(args.sbom)} holds: SPDX 2.3, {len(listed)} files whose checksums "
          f"match, {len(sbom['packages'])} packages")


def command_sums(args):
    lines = [f"{file_checksums(os.path.join(args.folder, name))[1]}  {name}\n" for name in sorted(args.files)]
    with open(os.path.join(args.folder, "SHA256SUMS"), "w", newline="\n") as f:
        f.writelines(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("zip")
    p.add_argument("folder")
    p.add_argument("out")
    p.set_defaults(run=command_zip)
    p = commands.add_parser("symbols")
    p.add_argument("drop")
    p.set_defaults(run=command_symbols)
    p = commands.add_parser("check-symbols")
    p.add_argument("drop")
    p.add_argument("--pdbutil", default="llvm-pdbutil")
    p.set_defaults(run=command_check_symbols)
    p = commands.add_parser("check-pdb")
    p.add_argument("pe")
    p.add_argument("pdb")
    p.add_argument("--function", help="an exported function to symbolize")
    p.add_argument("--source", help="the source file it must symbolize to, with a line")
    p.add_argument("--pdbutil", default="llvm-pdbutil")
    p.add_argument("--symbolizer", default="llvm-symbolizer")
    p.set_defaults(run=command_check_pdb)
    p = commands.add_parser("check-hardening")
    p.add_argument("files", nargs="+")
    p.add_argument("--pdbutil", default="llvm-pdbutil")
    p.set_defaults(run=command_check_hardening)
    p = commands.add_parser("sbom")
    p.add_argument("--release-dir", required=True)
    p.add_argument("--drop", required=True, help="the drop's folder, in the release folder")
    p.add_argument("--artefact", action="append", default=[], help="a file of the release folder")
    p.add_argument("--version", required=True)
    p.add_argument("--license", default="NOASSERTION")
    p.add_argument("--link-log", action="append", default=[],
                   help="BINARY=ARCH=LOG: a shipped binary (its path in the release), its "
                        "architecture and its link's log")
    p.add_argument("--out", required=True)
    p.set_defaults(run=command_sbom)
    p = commands.add_parser("check-sbom")
    p.add_argument("sbom")
    p.add_argument("--release-dir", required=True)
    p.add_argument("--folder", dest="folders", action="append", default=[])
    p.add_argument("--artefact", action="append", default=[])
    p.set_defaults(run=command_check_sbom)
    p = commands.add_parser("sums")
    p.add_argument("folder")
    p.add_argument("files", nargs="+")
    p.set_defaults(run=command_sums)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
