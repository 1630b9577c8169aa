#!/usr/bin/env python3
"""Inspects a cross-built lock-lifecycle.exe from the outside.

The .exe cannot run here, so this reads what the platform's loader will read:
the PE headers and the import table (through the toolchain's objdump), the
embedded manifest and the program's wide text (from the file's own bytes).
Exits 0 when every check passes; otherwise prints one line per failed check
and exits 1.
"""

import argparse
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

# What the program writes: its formats, as wide (UTF-16LE) literals with their
# terminating NUL. Two blanks in "critical  section" are part of the text.
NARRATION_FORMATS = (
    "Initializing the critical  section...\n",
    "InitializeCriticalSectionAndSpinCount() return value is %d\n",
    "Deleting the critical  section...\n",
)

# DLLs that every Windows installation has. Anything else (a GCC run-time
# DLL, say) would stop the program from starting on a clean machine.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}

# The calls that the program makes on the lock, which must come from the
# platform itself.
KERNEL32_CALLS = ("InitializeCriticalSectionAndSpinCount", "DeleteCriticalSection")

# objdump's name for each machine, and the optional header's magic number.
MACHINES = {
    "i386": ("pei-i386", "010b", "PE32"),
    "x86-64": ("pei-x86-64", "020b", "PE32+"),
}

RT_MANIFEST = 0x18
MANIFEST_ID = 1
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"


def objdump_private_headers(objdump, exe):
    return subprocess.run([objdump, "-p", "-h", exe], check=True, capture_output=True,
                          text=True).stdout


def parse_imports(dump):
    """Returns {dll name: [imported names]} from objdump's import tables."""
    imports = {}
    current = None
    for line in dump.splitlines():
        match = re.match(r"\s+DLL Name: (\S+)", line)
        if match:
            current = imports.setdefault(match.group(1), [])
            continue
        if current is None:
            continue
        match = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\w+)\s*$", line)
        if match:
            current.append(match.group(1))
        elif not line.strip():
            current = None  # a blank line ends one DLL's names
    return imports


def parse_sections(dump):
    """Returns [(rva, size, file offset)] from objdump's section headers."""
    image_base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", dump, re.M).group(1), 16)
    sections = []
    for match in re.finditer(
            r"^\s*\d+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+2\*\*\d+",
            dump, re.M):
        size, vma, offset = (int(group, 16) for group in match.groups())
        sections.append((vma - image_base, size, offset))
    return sections


def parse_resources(dump):
    """Returns [(type, id, rva, size)] for every leaf of the resource tree."""
    leaves = []
    path = []
    for line in dump.splitlines():
        entry = re.match(r"^[0-9a-f]+(\s+)Entry: ID: 0x([0-9a-f]+)", line)
        if entry:
            depth = (len(entry.group(1)) - 3) // 2
            path = path[:depth] + [int(entry.group(2), 16)]
            continue
        leaf = re.match(r"^[0-9a-f]+\s+Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+)", line)
        if leaf and len(path) >= 2:
            leaves.append((path[0], path[1], int(leaf.group(1), 16), int(leaf.group(2), 16)))
    return leaves


def read_at_rva(image, sections, rva, size):
    for start, length, offset in sections:
        if start <= rva and rva + size <= start + length:
            return image[offset + rva - start:offset + rva - start + size]
    return None


def check_manifest(manifest, expected):
    problems = []
    if manifest != expected:
        problems.append("the embedded manifest differs from src/lock_lifecycle.manifest")
    try:
        root = ElementTree.fromstring(manifest)
    except ElementTree.ParseError as error:
        return problems + [f"the embedded manifest is not well-formed XML: {error}"]
    levels = root.findall(
        f"./{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
        f"{ASM_V3}requestedExecutionLevel")
    if len(levels) != 1:
        return problems + ["the manifest does not request exactly one execution level"]
    if levels[0].get("level") != "asInvoker":
        problems.append(f"the manifest requests level {levels[0].get('level')!r}, not asInvoker")
    if levels[0].get("uiAccess") != "false":
        problems.append(f"the manifest asks for uiAccess {levels[0].get('uiAccess')!r}, not false")
    return problems


def wide_literal(text):
    return (text + "\0").encode("utf-16-le")


def check(exe, objdump, machine, subsystem_version, expected_manifest):
    """Returns the list of failed checks, empty when the .exe is as it must be."""
    dump = objdump_private_headers(objdump, exe)
    with open(exe, "rb") as file:
        image = file.read()
    problems = []

    file_format, magic, kind = MACHINES[machine]
    if not re.search(rf"file format {re.escape(file_format)}$", dump, re.M):
        problems.append(f"not a {file_format} image")
    if not re.search(rf"^Magic\s+{magic}\s+\({re.escape(kind)}\)", dump, re.M):
        problems.append(f"not {kind}")

    if not re.search(r"^Subsystem\s+00000003\s+\(Windows CUI\)", dump, re.M):
        problems.append("not a console (Windows CUI) program")
    major = re.search(r"^MajorSubsystemVersion\s+(\d+)", dump, re.M)
    minor = re.search(r"^MinorSubsystemVersion\s+(\d+)", dump, re.M)
    found_version = f"{major.group(1)}.{minor.group(1)}" if major and minor else "none"
    if found_version != subsystem_version:
        problems.append(f"subsystem version {found_version}, not {subsystem_version}")

    imports = parse_imports(dump)
    if not imports:
        problems.append("no import table found")
    for dll in sorted(imports):
        if dll.lower() not in SYSTEM_DLLS:
            problems.append(f"imports {dll}, which Windows does not ship")
    kernel32 = next((names for dll, names in imports.items() if dll.lower() == "kernel32.dll"), [])
    for call in KERNEL32_CALLS:
        if call not in kernel32:
            problems.append(f"{call} is not imported from KERNEL32.dll")

    manifests = [leaf for leaf in parse_resources(dump) if leaf[0] == RT_MANIFEST]
    if len(manifests) != 1:
        problems.append(f"{len(manifests)} manifest resources, not exactly one")
    else:
        _, resource_id, rva, size = manifests[0]
        if resource_id != MANIFEST_ID:
            problems.append(f"the manifest is resource {resource_id}, not {MANIFEST_ID}")
        manifest = read_at_rva(image, parse_sections(dump), rva, size)
        if manifest is None:
            problems.append("the manifest resource lies outside every section")
        else:
            problems += check_manifest(manifest, expected_manifest)

    for text in NARRATION_FORMATS:
        literal = wide_literal(text)
        found = [at for at in (m.start() for m in re.finditer(re.escape(literal), image))
                 if at % 2 == 0 and image[at - 2:at] in (b"\0\0", b"")]
        if not found:
            problems.append(f"the wide format {text!r} is not in the image")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe")
    parser.add_argument("--objdump", required=True, help="the toolchain's objdump")
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES))
    parser.add_argument("--subsystem-version", required=True, help="for example 5.0")
    parser.add_argument("--manifest", required=True, help="the manifest that must be embedded")
    arguments = parser.parse_args()
    with open(arguments.manifest, "rb") as file:
        expected_manifest = file.read()

    problems = check(arguments.exe, arguments.objdump, arguments.machine,
                     arguments.subsystem_version, expected_manifest)
    for problem in problems:
        print(f"{arguments.exe}: {problem}")
    if problems:
        return 1
    print(f"{arguments.exe}: {MACHINES[arguments.machine][2]} console program importing system "
          "DLLs only; manifest asInvoker without UI access; wide narration present")
    return 0


if __name__ == "__main__":
    sys.exit(main())
