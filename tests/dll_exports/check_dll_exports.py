#!/usr/bin/env python3
"""Checks a built Windows DLL's export and import tables, read with the MinGW objdump -p.

  check_dll_exports.py --objdump OBJDUMP --dll FILE --machine {i386,x86-64}
                       --export NAME... [--host-import DLL:NAME...]

Fails (exit 1, one line per fault on stderr) when the file is not a PE DLL of that machine,
when an export is missing, extra or decorated (a leading '_' or '?', or '@' in the name), or
when the DLL imports from anything but a Windows system DLL. --host-import allows one import
from a named non-system DLL (the host's own library), which must then be imported by its plain
name as well.
"""
import argparse
import re
import subprocess
import sys

# DLLs that every Windows installation carries; nothing else may be imported (the C++ runtime,
# libgcc and winpthread are linked statically).
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
    "ntdll.dll", "odbc32.dll", "ole32.dll", "oleaut32.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "winmm.dll", "ws2_32.dll", "iphlpapi.dll", "version.dll", "bcrypt.dll",
}


IMAGE_FILE_DLL = 0x2000


def parse(text):
    """Returns (file format, exported names, {imported dll: [names]})."""
    fmt = None
    exports = []
    imports = {}
    current = None
    in_exports = False
    for line in text.splitlines():
        m = re.search(r"file format (\S+)", line)
        if m:
            fmt = m.group(1)
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_exports = True
            continue
        if in_exports:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
            if m:
                exports.append(m.group(1))
                continue
            in_exports = False
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = m.group(1)
            imports[current] = []
            continue
        if line[:1] not in ("", " ", "\t"):
            current = None  # a heading at the margin ends the import table
        if current is not None:
            m = re.match(r"\s*[0-9a-fA-F]+\s+\d+\s+(\S+)\s*$", line)
            if m:
                imports[current].append(m.group(1))
    return fmt, exports, imports


def check(text, machine, wanted, host_imports, program=False):
    """Faults of one image: a DLL with exactly the exports `wanted`, or (program=True) a program,
    whose exports are not looked at."""
    faults = []
    fmt, exports, imports = parse(text)
    if fmt != "pei-" + machine:
        faults.append(f"file format is {fmt}, not pei-{machine}")
    m = re.search(r"^Characteristics 0x([0-9a-fA-F]+)", text, re.M)
    is_dll = bool(m and int(m.group(1), 16) & IMAGE_FILE_DLL)
    if program:
        if is_dll:
            faults.append("the file is marked as a DLL, not a program")
        exports = wanted = []
    elif not is_dll:
        faults.append("the file is not marked as a DLL")
    for name in exports:
        if name not in wanted:
            kind = "decorated" if re.search(r"^[_?]|@", name) else "extra"
            faults.append(f"{kind} export {name}")
    for name in wanted:
        if name not in exports:
            faults.append(f"missing export {name}")
    allowed_hosts = {}
    for item in host_imports:
        dll, name = item.split(":", 1)
        allowed_hosts.setdefault(dll.lower(), set()).add(name)
    for dll, names in imports.items():
        key = dll.lower()
        if key in SYSTEM_DLLS:
            continue
        if key not in allowed_hosts:
            faults.append(f"imports {dll}, which is not a Windows system DLL")
            continue
        for name in names:
            if name not in allowed_hosts[key]:
                faults.append(f"imports {name} from {dll}, which is not one of its functions")
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--machine", required=True, choices=["i386", "x86-64"])
    parser.add_argument("--export", nargs="+", required=True)
    parser.add_argument("--host-import", nargs="*", default=[])
    args = parser.parse_args()
    try:
        text = subprocess.run([args.objdump, "-p", args.dll], check=True, capture_output=True,
                              text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"{args.dll}: cannot be read with {args.objdump}: {error}", file=sys.stderr)
        return 1
    faults = check(text, args.machine, args.export, args.host_import)
    for fault in faults:
        print(f"{args.dll}: {fault}", file=sys.stderr)
    if not faults:
        hosts = "".join(f" and {item}" for item in args.host_import)
        print(f"{args.dll}: exports {' '.join(sorted(args.export))}; imports Windows system DLLs{hosts}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
