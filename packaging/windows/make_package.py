#!/usr/bin/env python3
"""Writes the Windows release zip: the binaries where INSTALL.txt says they go, the example
registry files, a starter frequency map and the install text.

  make_package.py --out ZIP --arch {i686,x86_64} --version V --source DIR [--strip STRIP]
                  --file PATH_IN_ZIP=BUILT_FILE ...

With --strip, each binary goes in without its debugging information (the build keeps it).

The text files are written the Windows way: CR LF line ends; the registry files in UTF-16LE with
a byte order mark, the form regedit itself exports. The zip is written to a temporary name and
renamed, so a failed run never leaves a half-written release behind.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import zipfile

TOP = "quillmarsh"
# MyTheatre is a 32-bit program, so on 64-bit Windows it reads HKLM\SOFTWARE through the
# WOW6432Node view; the i686 release carries the settings for both views.
REGISTRY_VIEWS = {
    "i686": [
        ("quillmarsh.reg", r"HKEY_LOCAL_MACHINE\SOFTWARE",
         'On 64-bit Windows import it with "reg import quillmarsh.reg /reg:32" (MyTheatre, a '
         "32-bit program, reads the 32-bit view), or use quillmarsh-wow64.reg."),
        ("quillmarsh-wow64.reg", r"HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node",
         "For 64-bit Windows: the 32-bit view of the registry, which MyTheatre reads."),
    ],
    "x86_64": [
        ("quillmarsh.reg", r"HKEY_LOCAL_MACHINE\SOFTWARE",
         "For 64-bit programs (a 64-bit service that loads QuillSourceCtrl.dll)."),
    ],
}
# UHF channels 21 to 60 (8 MHz apart), none mapped yet and none scanned for the guide: the
# editor maps MyTheatre's favourites onto them.
STARTER_KHZ = range(474000, 786001, 8000)


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def registry_file(template, root, view):
    text = template.replace("@ROOT@", root).replace("@VIEW@", view)
    return b"\xff\xfe" + crlf(text).encode("utf-16-le")


def starter_frequency_map():
    lines = ["[Frequencies]"] + [f"{khz} = " for khz in STARTER_KHZ] + ["", "[EPGScanList]", ""]
    return crlf("\n".join(lines)).encode("ascii")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--arch", required=True, choices=sorted(REGISTRY_VIEWS))
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True, help="the folder of this script's templates")
    parser.add_argument("--file", action="append", default=[], metavar="PATH_IN_ZIP=BUILT_FILE")
    parser.add_argument("--strip", help="the toolchain's strip, to leave debugging information out")
    args = parser.parse_args()
    scratch = tempfile.TemporaryDirectory()

    entries = {}
    for item in args.file:
        inside, sep, built = item.partition("=")
        if not sep or not inside or not built:
            print(f"make_package.py: --file {item!r} is not PATH_IN_ZIP=BUILT_FILE", file=sys.stderr)
            return 2
        if not os.path.isfile(built):
            print(f"make_package.py: {built} does not exist (build it first)", file=sys.stderr)
            return 1
        if args.strip:
            stripped = os.path.join(scratch.name, os.path.basename(inside))
            try:
                subprocess.run([args.strip, "--strip-debug", "-o", stripped, built], check=True)
            except (OSError, subprocess.CalledProcessError) as error:
                print(f"make_package.py: {args.strip} failed on {built}: {error}", file=sys.stderr)
                return 1
            built = stripped
        with open(built, "rb") as f:
            entries[inside] = f.read()

    with open(os.path.join(args.source, "quillmarsh.reg.in"), encoding="utf-8") as f:
        template = f.read()
    for name, root, view in REGISTRY_VIEWS[args.arch]:
        entries[name] = registry_file(template, root, view)
    with open(os.path.join(args.source, "INSTALL.txt"), encoding="utf-8") as f:
        install = f.read().replace("@VERSION@", args.version).replace("@ARCH@", args.arch)
    entries["INSTALL.txt"] = crlf(install).encode("utf-8")
    entries["Quillmarsh/Sources/MyTheatre/frequencies.ini"] = starter_frequency_map()

    partial = args.out + ".partial"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as zf:
        for inside in sorted(entries):
            info = zipfile.ZipInfo(f"{TOP}/{inside}", date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            zf.writestr(info, entries[inside])
    os.replace(partial, args.out)
    print(f"{args.out}: {len(entries)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
