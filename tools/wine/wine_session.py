"""Runs Windows programs of the x86_64 build under wine64 for the tests that drive them from Linux.

A session has a Wine prefix of its own, so that its wine server, its registry and its named
objects ("Global\\QuillmarshFile" and the rest) are not shared with tests running at the same
time. The prefix is a hard-linked copy of the build's prefix (made by scripts/test with wineboot)
with the registry files copied for real, which takes a moment instead of a fresh prefix's ten
seconds; without the build's prefix a fresh one is made. The session's wine server stays up until
close() (or half a minute after its last program), so each program starts in well under a second.

Environment (set by CMake for ctest): QM_WIN_BIN (the build's bin folder), QM_WINE_PREFIX (the
build's prefix), QM_WINE_TESTS (a folder for the sessions' prefixes and files).
"""
import os
import select
import shutil
import subprocess
import tempfile
import time

WINE = os.environ.get("QM_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("QM_WINESERVER", "/usr/lib/wine/wineserver")
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


def win_path(path):
    """The Windows path under which Wine shows a Linux path (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def link_tree(source, target):
    """A hard-linked copy of a folder. Tests running at the same time create and remove files in
    the build's prefix (their temporary folders): what vanishes while it is copied is left out,
    and temporary folders are copied empty."""
    os.makedirs(target, exist_ok=True)
    try:
        entries = list(os.scandir(source))
    except FileNotFoundError:
        return
    for entry in entries:
        destination = os.path.join(target, entry.name)
        try:
            if entry.is_symlink():
                os.symlink(os.readlink(entry.path), destination)
            elif entry.is_dir():
                if entry.name.lower() == "temp":
                    os.makedirs(destination, exist_ok=True)
                else:
                    link_tree(entry.path, destination)
            else:
                os.link(entry.path, destination)
        except FileNotFoundError:
            continue


def copy_prefix(base, prefix):
    shutil.rmtree(prefix, ignore_errors=True)
    link_tree(base, prefix)
    # The registry files are rewritten by the session's server: real copies, not links.
    for name in os.listdir(prefix):
        path = os.path.join(prefix, name)
        if name.endswith(".reg") and os.path.isfile(path):
            os.unlink(path)
            shutil.copy2(os.path.join(base, name), path)


class Program:
    """A Windows program started under wine64; its standard output and error read line by line."""

    def __init__(self, session, args, env=None, cwd=None):
        self.seen = ""
        self._buffer = b""
        self.process = subprocess.Popen([WINE] + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        env=session.environment(env), cwd=cwd)

    def _read(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], max(timeout, 0))
        if not ready:
            return True
        chunk = os.read(self.process.stdout.fileno(), 65536)
        if not chunk:
            return False
        self._buffer += chunk
        return True

    def wait_for_line(self, text, timeout=60):
        """True once a line containing text has been read; False at the end of the output or
        after timeout seconds (a bound for a loaded machine, not a measure)."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self._buffer:
                line, self._buffer = self._buffer.split(b"\n", 1)
                decoded = line.decode("utf-8", "replace").rstrip("\r")
                self.seen += decoded + "\n"
                if text in decoded:
                    return True
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._read(remaining):
                return False

    def wait(self, timeout=60):
        """The exit code, after reading the rest of the output; None when it did not end."""
        try:
            self.wait_for_line("\0never\0", timeout)
            return self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            return None

    def interrupt(self):
        """Ctrl+C: Wine turns SIGINT into the console's CTRL_C_EVENT."""
        self.process.send_signal(2)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class WineSession:
    def __init__(self, name):
        self.bin = os.environ["QM_WIN_BIN"]
        root = os.environ.get("QM_WINE_TESTS") or tempfile.gettempdir()
        self.dir = os.path.join(root, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.prefix = os.path.join(self.dir, "wineprefix")
        base = os.environ.get("QM_WINE_PREFIX", "")
        self._env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                         WINEDLLOVERRIDES="mscoree,mshtml=")
        if base and os.path.isfile(os.path.join(base, "system.reg")):
            copy_prefix(base, self.prefix)
        else:
            subprocess.run([WINE, "wineboot", "--init"], env=self._env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Persistent between programs, but not for ever: a test killed before close() leaves no
        # server behind for more than half a minute.
        subprocess.run([WINESERVER, "-p30"], env=self._env, check=True)
        # Wine's own background programs (services, the device manager, explorer) start with the
        # first program of a server and inherit its standard output: started here, they hold no
        # test's pipe open, so a program's output ends when the program does.
        subprocess.run([WINE, "wineboot"], env=self._env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.programs = []

    def environment(self, extra=None):
        env = dict(self._env)
        env.update(extra or {})
        return env

    def exe(self, name):
        return os.path.join(self.bin, name)

    def start(self, args, env=None, cwd=None):
        program = Program(self, args, env, cwd)
        self.programs.append(program)
        return program

    def run(self, args, env=None, cwd=None, timeout=120):
        """Runs a program to its end: (exit code, standard output and error). The output goes
        through a file, not a pipe: a program it starts (srcctl starts the host) inherits the
        output and may outlive it."""
        with tempfile.TemporaryFile(dir=self.dir) as out:
            done = subprocess.run([WINE] + args, stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, env=self.environment(env), cwd=cwd,
                                  timeout=timeout)
            out.seek(0)
            text = out.read().decode("utf-8", "replace").replace("\r", "")
        return done.returncode, text

    def import_registry(self, text):
        """Writes a .reg text (Windows Registry Editor Version 5.00) into the session's registry
        with Wine's reg.exe."""
        path = os.path.join(self.dir, "import.reg")
        with open(path, "w", encoding="utf-16", newline="\r\n") as out:
            out.write(text)
        rc, out = self.run(["reg", "import", win_path(path)])
        if rc != 0:
            raise RuntimeError("reg import failed: " + out)

    def close(self):
        for program in self.programs:
            program.kill()
        subprocess.run([WINESERVER, "-k"], env=self._env, check=False)
        subprocess.run([WINESERVER, "-w"], env=self._env, check=False)
