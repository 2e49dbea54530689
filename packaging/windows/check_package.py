#!/usr/bin/env python3
"""Checks a Windows release zip written by make_package.py.

  check_package.py --zip ZIP --objdump OBJDUMP --machine {i386,x86-64}

Fails (exit 1, one line per fault on stderr) when a binary of the release is missing or one
that is not is there, when a binary is not of the machine, imports anything but Windows system
DLLs (the plug-in: also MyTheatre's DVBCore.dll, its four functions), or a DLL's exports are not
exactly its entry points under plain names; and when a settings or text file is missing or not
in the form Windows tools read.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "dll_exports"))
from check_dll_exports import check  # noqa: E402

TOP = "quillmarsh/"
SINK_EXPORTS = ["QMSRV_DLLGetSinkControl", "QMSRV_DLLReleaseSinkControl"]
# path in the zip: (is a program, exports, allowed imports from the host)
BINARIES = {
    "MyTheatre/Plugins/QuillPlugin.dll": (
        False, ["DVBPLGInit", "DVBPLGCall", "DVBPLGGetInfo", "DVBPLGClose"],
        ["DVBCore.dll:DVBAddFilter", "DVBCore.dll:DVBDelFilter", "DVBCore.dll:DVBParams",
         "DVBCore.dll:DVBSendFltMsg"]),
    "Quillmarsh/QuillSourceCtrl.dll": (
        False, ["QMSRV_DLLGetSourceControl", "QMSRV_DLLReleaseSourceControl"], []),
    "Quillmarsh/Sinks/HttpSink/HttpSink.dll": (False, SINK_EXPORTS, []),
    "Quillmarsh/Sinks/FileSink/FileSink.dll": (False, SINK_EXPORTS, []),
    "Quillmarsh/QuillChannelEditor.exe": (True, [], []),
    "Quillmarsh/srcctl.exe": (True, [], []),
}
REGISTRY_HEADER = "Windows Registry Editor Version 5.00"


def check_registry_file(name, data, root):
    faults = []
    if not data.startswith(b"\xff\xfe"):
        return [f"{name}: not UTF-16LE with a byte order mark"]
    text = data[2:].decode("utf-16-le", errors="replace")
    if not text.startswith(REGISTRY_HEADER + "\r\n"):
        faults.append(f"{name}: does not start with \"{REGISTRY_HEADER}\" and CR LF")
    if "\n" in text.replace("\r\n", ""):
        faults.append(f"{name}: a line does not end with CR LF")
    keys = [line for line in text.split("\r\n") if line.startswith("[")]
    if not keys:
        faults.append(f"{name}: holds no key")
    for key in keys:
        if not key.startswith(f"[{root}\\Quillmarsh"):
            faults.append(f"{name}: key {key} is not under {root}\\Quillmarsh")
        if "@" in key:
            faults.append(f"{name}: key {key} holds an unreplaced placeholder")
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--machine", required=True, choices=["i386", "x86-64"])
    args = parser.parse_args()
    try:
        zf = zipfile.ZipFile(args.zip)
    except (OSError, zipfile.BadZipFile) as error:
        print(f"{args.zip}: cannot be read as a zip: {error}", file=sys.stderr)
        return 1
    faults = []
    names = {n[len(TOP):]: n for n in zf.namelist() if n.startswith(TOP)}
    faults += [f"{n}: outside the {TOP} folder" for n in zf.namelist() if not n.startswith(TOP)]
    binaries = {n for n in names if n.lower().endswith((".dll", ".exe"))}
    faults += [f"missing {n}" for n in sorted(set(BINARIES) - binaries)]
    faults += [f"{n} is not part of the release" for n in sorted(binaries - set(BINARIES))]

    with tempfile.TemporaryDirectory() as scratch:
        for inside in sorted(binaries & set(BINARIES)):
            program, exports, host_imports = BINARIES[inside]
            path = os.path.join(scratch, os.path.basename(inside))
            with open(path, "wb") as f:
                f.write(zf.read(names[inside]))
            try:
                text = subprocess.run([args.objdump, "-p", path], check=True, capture_output=True,
                                      text=True).stdout
            except (OSError, subprocess.CalledProcessError) as error:
                faults.append(f"{inside}: cannot be read with {args.objdump}: {error}")
                continue
            faults += [f"{inside}: {fault}"
                       for fault in check(text, args.machine, exports, host_imports, program)]

    views = [("quillmarsh.reg", r"HKEY_LOCAL_MACHINE\SOFTWARE")]
    if args.machine == "i386":
        views.append(("quillmarsh-wow64.reg", r"HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node"))
    for name, root in views:
        if name in names:
            faults += check_registry_file(name, zf.read(names[name]), root)
        else:
            faults.append(f"missing {name}")
    for name in ("INSTALL.txt", "Quillmarsh/Sources/MyTheatre/frequencies.ini"):
        if name not in names:
            faults.append(f"missing {name}")
        elif b"\n" in zf.read(names[name]).replace(b"\r\n", b""):
            faults.append(f"{name}: a line does not end with CR LF")

    for fault in faults:
        print(f"{args.zip}: {fault}", file=sys.stderr)
    if not faults:
        print(f"{args.zip}: {len(binaries)} binaries for {args.machine}, importing Windows system "
              "DLLs only, with their exact exports; settings and texts in place")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
