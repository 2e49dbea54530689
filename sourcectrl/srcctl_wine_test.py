"""srcctl.exe against the real Windows host under wine64: mtsim.exe with QuillPlugin.dll, started,
attached to, stopped through the presence block's exit flag, terminated when it ignores the flag,
found gone after it was killed, and restarted. The settings are written into the Wine registry
with reg.exe; the channel list is the Linux build's, served through the Access driver's stand-in
(ODBCSYSINI) as a SQLite file."""
import hashlib
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools", "wine"))
import channels_sqlite  # noqa: E402
import wine_session  # noqa: E402
from wine_session import win_path  # noqa: E402

DATA = os.environ.get("QM_E2E_DATA", "")
KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh"


def reg_text(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


class SrcctlUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = wine_session.WineSession("srcctl_wine_test")
        cls.addClassCleanup(cls.session.close)
        cls.srcctl = cls.session.exe("srcctl.exe")
        with open(os.path.join(DATA, "channels.json"), encoding="utf-8") as f:
            cls.channels = json.load(f)

    def configure(self, shutdown_timeout_s=10, ignore_close=False):
        # Each test its own install folder (its own plug-in log) and host command window. The
        # folder's name is short: the registry string values it goes into hold at most 127
        # characters, and the build folder's own path may already be long.
        name = self.id().rsplit(".", 1)[-1]
        self.dir = os.path.join(self.session.dir, hashlib.sha1(name.encode()).hexdigest()[:8])
        mt = os.path.join(self.dir, "mt")
        os.makedirs(mt, exist_ok=True)
        os.makedirs(os.path.join(self.dir, "Sources", "MyTheatre"), exist_ok=True)
        channels_sqlite.write(self.channels, os.path.join(mt, "channels.mdb"))
        with open(os.path.join(self.dir, "Sources", "MyTheatre", "frequencies.ini"), "w") as f:
            f.write("[Frequencies]\r\n")
        self.address = "srcctl test " + self.id()
        self.session.import_registry(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[%s]\r\n\"Install path\"=%s\r\n\r\n"
            "[%s\\Sources\\MyTheatre]\r\n\"Executable\"=%s\r\n\"ExecutableDir\"=%s\r\n"
            "\"ShutdownTimeout\"=dword:%08x\r\n\"StartupTimeout\"=dword:%08x\r\n"
            "\"FrequencyMapFile\"=\"frequencies.ini\"\r\n\"Log file\"=\"quillplugin.log\"\r\n"
            "\"Log level\"=dword:00000002\r\n\r\n"
            "[%s\\EPG]\r\n\"EPGParsingEnabled\"=dword:00000000\r\n"
            % (KEY, reg_text(win_path(self.dir)), KEY,
               reg_text(win_path(self.session.exe("mtsim.exe"))),
               reg_text(win_path(os.path.join(self.dir, "mt"))), shutdown_timeout_s, 30, KEY))
        with open(os.path.join(self.dir, "mt", "mtsim.conf"), "w") as conf:
            conf.write("plugin=%s\r\ntuning-delay=20\r\nchannel=0\r\nsocket=%s\r\n"
                       "transponder=%s\r\nignore-close=%d\r\n"
                       % (win_path(self.session.exe("QuillPlugin.dll")), self.address,
                          win_path(os.path.join(DATA, "e2e-tp1.ts")), 1 if ignore_close else 0))

    def srcctl_run(self, *args):
        return self.session.run([self.srcctl] + list(args))

    def plugin_log(self):
        path = os.path.join(self.dir, "Sources", "MyTheatre", "quillplugin.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            data = f.read()
        return data.decode("utf-16" if data[:2] == b"\xff\xfe" else "utf-8", "replace")

    def tearDown(self):
        self.session.run(["taskkill", "/F", "/IM", "mtsim.exe"])

    def assert_in_order(self, text, lines):
        at = 0
        for line in lines:
            found = text.find(line, at)
            self.assertNotEqual(found, -1, "missing or out of order: %s\n%s" % (line, text))
            at = found + len(line)

    def test_starts_attaches_reports_restarts_and_stops_through_the_exit_flag(self):
        self.configure()
        steps = [  # (arguments, exit status, a line of its output)
            (["status"], 1, "srcctl: no source program runs"),
            (["start"], 0, "Info. CQMSRVSourceControl::StartSourceProgram. Source program was "
                           "started"),
            (["status"], 0, "srcctl: the source program runs (process "),
            (["start", "--attach"], 0, "Source program is already running. Attaching to it."),
            (["restart"], 0, "Source program is stopped. Starting it again"),
            (["stop"], 0, "Info. CQMSRVSourceControl::StopSourceProgram. Source program has "
                          "exited"),
            (["status"], 1, "Initial OpenFileMapping returns error (2). No source running?"),
            (["stop"], 0, "Info. CQMSRVSourceControl::IsSourceRunning. FALSE"),
            (["--key", "SOFTWARE\\Quillmarsh\\Sources\\Other", "start", "--attach"], 1,
             "Unable to get executable name from registry"),
        ]
        hosts = []
        for args, status, expected in steps:
            with self.subTest(args=args):
                rc, out = self.srcctl_run(*args)
                self.assertEqual(rc, status, out)
                self.assertIn(expected, out)
                self.assertNotIn("Timeout on waiting", out)
                hosts += re.findall(r"\(process (\d+)\)", out)
        # The failed start says where the settings are: the registry, not a file.
        rc, out = self.srcctl_run("--key", "SOFTWARE\\Quillmarsh\\Other", "start")
        self.assertEqual(rc, 1, out)
        self.assertIn("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Other in the registry", out)
        # start, status, attach: one host; restart: another.
        self.assertEqual(len(set(hosts[:3])), 1, hosts)
        self.assertNotEqual(hosts[0], hosts[3], hosts)
        # Both hosts closed in order: their plug-in stopped its tuner handler.
        self.assertEqual(self.plugin_log().count("Tuner handler is terminated"), 2,
                         self.plugin_log())

    def test_a_host_ignoring_the_flag_is_terminated_after_the_shutdown_timeout(self):
        self.configure(shutdown_timeout_s=1, ignore_close=True)
        rc, out = self.srcctl_run("start")
        self.assertEqual(rc, 0, out)
        first = re.findall(r"\(process (\d+)\)", out)
        for command in (["restart"], ["stop"]):
            with self.subTest(command=command):
                rc, out = self.srcctl_run(*command)
                self.assertEqual(rc, 0, out)
                self.assert_in_order(out, [
                    "Info. CQMSRVSourceControl::StopSourceProgram. Setting Exit program flag",
                    "CQMSRVSourceControl::StopSourceProgram. Timeout on waiting for source "
                    "program to exit",
                    "Info. CQMSRVSourceControl::StopSourceProgram. Source has been terminated"])
                self.assertNotIn("Source program has exited", out)
                if command == ["restart"]:
                    fresh = re.findall(r"\(process (\d+)\)", out)
                    self.assertTrue(fresh and fresh != first, out)
        rc, out = self.srcctl_run("status")
        self.assertEqual(rc, 1, out)

    def test_a_killed_hosts_block_is_gone_and_a_new_host_starts(self):
        self.configure()
        rc, out = self.srcctl_run("start")
        self.assertEqual(rc, 0, out)
        pid = re.findall(r"\(process (\d+)\)", out)[-1]
        # TerminateProcess from outside: Windows closes the dead host's handles, and the block
        # goes with its last one.
        rc, out = self.session.run(["taskkill", "/F", "/PID", pid])
        self.assertEqual(rc, 0, out)
        rc, out = self.srcctl_run("status")
        self.assertEqual(rc, 1, out)
        rc, out = self.srcctl_run("start", "--attach")
        self.assertEqual(rc, 0, out)
        self.assertIn("No source program is already running. Starting it...", out)
        self.assertNotIn("(process %s)" % pid, out)
        rc, out = self.srcctl_run("stop")
        self.assertEqual(rc, 0, out)
        self.assertIn("Source program has exited", out)

    def test_bad_usage(self):
        self.configure()
        for args in ([], ["bogus"], ["start", "--bogus"], ["--key"], ["--key", "K"],
                     ["stop", "now"], ["status", "--attach"]):
            with self.subTest(args=args):
                rc, out = self.srcctl_run(*args)
                self.assertEqual(rc, 2, out)
                self.assertIn("usage: srcctl [--key KEY] start [--attach] | stop | restart | "
                              "status", out)


if __name__ == "__main__":
    if not os.path.isfile(os.path.join(DATA, "channels.json")):
        print("skipped: the Linux build's end-to-end data is missing (QM_E2E_DATA='%s'; "
              "scripts/test --windows builds it)" % DATA)
        sys.exit(wine_session.SKIP)
    if not os.environ.get("ODBCSYSINI"):
        print("skipped: ODBCSYSINI is not set (the Access driver's stand-in is not built)")
        sys.exit(wine_session.SKIP)
    unittest.main(verbosity=2)
