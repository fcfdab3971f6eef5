#!/usr/bin/env python3
"""Checks the resources of a Windows program as the zip holds it: its icon, its version information
and its application manifest, read with wrestool (Debian's icoutils).

    python3 tests/packages/check_resources.py PROGRAM.exe VERSION "FILE DESCRIPTION" ICON.ico

Prints each fault on a line of its own and exits 1 when there is one, 0 when every check holds.
"""
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

FIXED_SIGNATURE = 0xFEEF04BD
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
COMMON_CONTROLS = "Microsoft.Windows.Common-Controls"


def resource(program, kind):
    """The raw bytes of the program's resource of type `kind` and name 1, or b"" when it has none."""
    p = subprocess.run(["wrestool", "-x", "--raw", "--type=%d" % kind, "--name=1", program],
                       capture_output=True, timeout=60)
    return p.stdout if p.returncode == 0 else b""


def version_blocks(data, offset=0):
    """The tree of a version resource: (key, value, children) from the block at `offset`."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    pos = offset + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if kind == 1:  # text: the length counts UTF-16 units, the terminator among them
        value = data[pos:pos + 2 * value_length].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = data[pos:pos + value_length]
        pos += value_length
    children = []
    pos = (pos + 3) & ~3
    while pos < end:
        child = version_blocks(data, pos)
        children.append(child[:3])
        pos = (pos + child[3] + 3) & ~3
    return key, value, children, length


def check_version(program, version, description, faults):
    data = resource(program, 16)
    if not data:
        faults.append("no version information")
        return
    key, fixed, children, _ = version_blocks(data)
    if key != "VS_VERSION_INFO" or len(fixed) < 52 or struct.unpack_from("<I", fixed)[0] != FIXED_SIGNATURE:
        faults.append("the version information has no fixed part")
        return
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)
    parts = [int(p) for p in version.split(".")] + [0]
    expected_ms, expected_ls = (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]
    for label, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        if (ms, ls) != (expected_ms, expected_ls):
            faults.append("the fixed %s version is %d.%d.%d.%d, not %s.0"
                          % (label, ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF, version))
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                strings.update({k: v for k, v, _ in values})
    expected = {
        "ProductName": "Quarrydock",
        "FileDescription": description,
        "FileVersion": version,
        "ProductVersion": version,
        "CompanyName": "The Quarrydock developers",
        "LegalCopyright": "Copyright (c) 2026 The Quarrydock developers",
        "OriginalFilename": program.replace("\\", "/").rsplit("/", 1)[-1],
    }
    for name, want in expected.items():
        if strings.get(name) != want:
            faults.append("version string %s is %r, not %r" % (name, strings.get(name), want))


def check_manifest(program, faults):
    data = resource(program, 24)
    if not data:
        faults.append("no application manifest")
        return
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        faults.append("the manifest is not well-formed XML: %s" % e)
        return
    level = root.find(".//{%s}requestedExecutionLevel" % ASM_V3)
    if level is None or level.get("level") != "asInvoker":
        faults.append("the manifest does not ask to run asInvoker")
    systems = [e.get("Id") for e in root.iter("{%s}supportedOS" % COMPAT)]
    if WINDOWS_10_AND_11 not in systems:
        faults.append("the manifest does not name Windows 10 and 11 as supported (%s)" % systems)
    settings = {
        "longPathAware": (SETTINGS_2016, "true"),
        "dpiAwareness": (SETTINGS_2016, "PerMonitorV2"),
    }
    for name, (space, want) in settings.items():
        element = root.find(".//{%s}%s" % (space, name))
        first = element.text.split(",")[0].strip() if element is not None and element.text else None
        if first != want:
            faults.append("the manifest's %s is %r, not %r" % (name, first, want))
    if root.find(".//{%s}dpiAware" % SETTINGS_2005) is None:
        faults.append("the manifest has no dpiAware fallback for older systems")
    controls = [e for e in root.iter("{%s}assemblyIdentity" % ASM_V1) if e.get("name") == COMMON_CONTROLS]
    if not controls or controls[0].get("version") != "6.0.0.0":
        faults.append("the manifest does not depend on the common controls of version 6")


def check_icon(program, icon_path, faults):
    group = resource(program, 14)
    if not group:
        faults.append("no icon")
        return
    with open(icon_path, "rb") as f:
        ico = f.read()
    _, kind, count = struct.unpack_from("<HHH", group)
    _, _, ico_count = struct.unpack_from("<HHH", ico)
    if kind != 1 or count != ico_count:
        faults.append("the icon group holds %d images, the project's icon %d" % (count, ico_count))
        return
    # Each entry: width, height, colours, reserved, planes, bits, bytes, then the image's number
    # (in the .ico file, its offset instead): the sizes and lengths must be the project's icon's.
    got = [struct.unpack_from("<BBBBHHI", group, 6 + 14 * i) for i in range(count)]
    want = [struct.unpack_from("<BBBBHHI", ico, 6 + 16 * i) for i in range(ico_count)]
    if got != want:
        faults.append("the icon's images are not those of %s" % icon_path)
    if not any(entry[0] == 16 for entry in got) or not any(entry[0] == 0 for entry in got):
        faults.append("the icon lacks the 16-pixel or the 256-pixel image")


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program, version, description, icon = sys.argv[1:]
    faults = []
    check_version(program, version, description, faults)
    check_manifest(program, faults)
    check_icon(program, icon, faults)
    for fault in faults:
        print("%s: %s" % (program, fault))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
