#!/usr/bin/env python3
"""Shows that check_exe.py rejects what it is there to reject.

Each row copies the real .exe, changes the bytes behind one promise (the
subsystem, an imported DLL, the manifest, the narration) and expects the
check to fail with the row's message; the untouched .exe must pass.

Usage: check_exe_test.py EXE OBJDUMP MACHINE SUBSYSTEM_VERSION MANIFEST
"""

import os
import struct
import sys
import tempfile
import unittest

import check_exe

EXE, OBJDUMP, MACHINE, SUBSYSTEM_VERSION, MANIFEST = sys.argv[1:6]


def replace_once(old, new):
    assert len(old) == len(new), "a mutation keeps every offset in place"

    def mutate(image):
        assert image.count(old) == 1, f"{old!r} occurs {image.count(old)} times"
        return image.replace(old, new)

    return mutate


def set_subsystem(value):
    def mutate(image):
        pe_header = struct.unpack_from("<I", image, 0x3C)[0]
        subsystem_at = pe_header + 24 + 68  # the same offset in PE32 and PE32+
        assert struct.unpack_from("<H", image, subsystem_at)[0] == 3
        return image[:subsystem_at] + struct.pack("<H", value) + image[subsystem_at + 2:]

    return mutate


def wide(text):
    return text.encode("utf-16-le")


ROWS = [
    # name, mutation, the failure it must cause
    ("gui_subsystem", set_subsystem(2), "not a console (Windows CUI) program"),
    ("gcc_runtime_dll", replace_once(b"msvcrt.dll", b"libgcc.dll"),
     "imports libgcc.dll, which Windows does not ship"),
    ("lock_calls_from_elsewhere", replace_once(b"KERNEL32.dll", b"KERNELXX.dll"),
     "InitializeCriticalSectionAndSpinCount is not imported from KERNEL32.dll"),
    ("elevation_requested", replace_once(b'"asInvoker"', b'"asAdminX"\x20'),
     "the manifest requests level 'asAdminX', not asInvoker"),
    ("ui_access_requested", replace_once(b'uiAccess="false"', b'uiAccess="true"\x20'),
     "the manifest asks for uiAccess 'true', not false"),
    ("manifest_not_our_file", replace_once(b"manifestVersion", b"manifestVersioN"),
     "the embedded manifest differs from src/lock_lifecycle.manifest"),
    ("manifest_resource_renumbered",
     replace_once(struct.pack("<II", 1, 0x80000030), struct.pack("<II", 2, 0x80000030)),
     "the manifest is resource 2, not 1"),
    ("one_blank_in_narration", replace_once(wide("Initializing the critical  section"),
                                            wide("Initializing the critical_ section")),
     "the wide format 'Initializing the critical  section...\\n' is not in the image"),
    ("narrow_format", replace_once(wide("Deleting the critical  section...\n\0"),
                                   b"Deleting the critical  section...\n\0" + bytes(35)),
     "the wide format 'Deleting the critical  section...\\n' is not in the image"),
]


class CheckExe(unittest.TestCase):
    def run_check(self, image):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "lock-lifecycle.exe")
            with open(path, "wb") as file:
                file.write(image)
            with open(MANIFEST, "rb") as file:
                manifest = file.read()
            return check_exe.check(path, OBJDUMP, MACHINE, SUBSYSTEM_VERSION, manifest)

    def setUp(self):
        with open(EXE, "rb") as file:
            self.image = file.read()

    def test_the_built_exe_passes(self):
        self.assertEqual(self.run_check(self.image), [])

    def test_each_fault_is_reported(self):
        for name, mutate, failure in ROWS:
            with self.subTest(name):
                self.assertIn(failure, self.run_check(mutate(self.image)))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
