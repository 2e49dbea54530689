"""mtsim.exe as a program under wine64: the channel command from a second process through the
host's command window, the exit codes of "/SET /CHID", closing in order on the plug-in's command
and on Ctrl+C, mtsim.conf in the current folder, and clear errors on bad input.
The transponders are the Linux build's end-to-end data (QM_E2E_DATA)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "wine"))
import wine_session  # noqa: E402
from wine_session import win_path  # noqa: E402

DATA = os.environ.get("QM_E2E_DATA", "")


def read_report(path):
    report = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if value:
                report[key] = int(value)
    return report


class MtsimUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = wine_session.WineSession("mtsim_wine_test")
        cls.addClassCleanup(cls.session.close)
        cls.mtsim = cls.session.exe("mtsim.exe")
        cls.recorder = win_path(cls.session.exe("mtsim_recorder_plugin.dll"))
        cls.tp1 = win_path(os.path.join(DATA, "e2e-tp1.ts"))
        cls.tp2 = win_path(os.path.join(DATA, "e2e-tp2.ts"))

    def setUp(self):
        # Each test its own command window title, so that a host a failed test left behind is
        # never the one the next test talks to.
        self.address = "mtsim test " + self.id()
        self.dir = os.path.join(self.session.dir, self.id().rsplit(".", 1)[-1])
        os.makedirs(self.dir, exist_ok=True)

    def host(self, *extra, env=None, cwd=None):
        return self.session.start([self.mtsim, "--fast", "--tuning-delay", "20", "--socket",
                                   self.address] + list(extra), env=env, cwd=cwd)

    def command(self, *args):
        return self.session.run([self.mtsim, "/SET", "/CHID"] + list(args))

    def test_switch_from_a_second_process_then_the_plugin_closes_the_host(self):
        report = os.path.join(self.dir, "report.txt")
        host = self.host("--plugin", self.recorder, self.tp1, self.tp2,
                         env={"MTSIM_RECORDER_REPORT": win_path(report),
                              "MTSIM_RECORDER_CLOSE_AFTER": "2"})
        for line in ("loaded plug-in \"Recorder\"", "plug-in reports start",
                     "switching to channel 1", "channel 1 tuned"):
            self.assertTrue(host.wait_for_line(line), host.seen)
        # A second instance is refused while the first holds the address.
        rc, out = self.session.run([self.mtsim, "--socket", self.address, self.tp1])
        self.assertEqual(rc, 2, out)
        self.assertIn("another mtsim already runs", out)
        cases = [  # (arguments, exit code, text of the answer)
            (["99", "--socket", self.address], 1, "unknown channel id 99"),
            (["two", "--socket", self.address], 2, "/CHID needs a number"),
            (["3", "--socket", self.address + " (no such host)"], 3, "no running mtsim"),
            (["3", "--socket", ""], 2, "unusable"),
            (["3", "--socket", self.address], 0, "channel 3 handed to the running mtsim"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                rc, out = self.command(*args)
                self.assertEqual(rc, code, out)
                self.assertIn(text, out)
        self.assertTrue(host.wait_for_line("switching to channel 3"), host.seen)
        self.assertTrue(host.wait_for_line("close command received"), host.seen)
        self.assertTrue(host.wait_for_line("mtsim: closed"), host.seen)
        self.assertEqual(host.wait(), 0, host.seen)
        r = read_report(report)
        self.assertEqual(r.get("notifications"), 2, r)
        self.assertGreater(r.get("raw_buffers", 0), 10, r)
        self.assertEqual(r.get("raw_bad"), 0, r)
        self.assertGreater(r.get("ps_bytes", 0), 0, r)
        self.assertEqual(r.get("eit_bad"), 0, r)
        # The address is free again.
        rc, out = self.command("1", "--socket", self.address)
        self.assertEqual(rc, 3, out)

    def test_ctrl_c_closes_in_order_also_when_the_close_command_is_ignored(self):
        for ignore in ([], ["--ignore-close"]):
            with self.subTest(ignore=ignore):
                report = os.path.join(self.dir, "report%d.txt" % len(ignore))
                host = self.host(*ignore, "--plugin", self.recorder, self.tp1,
                                 env={"MTSIM_RECORDER_REPORT": win_path(report),
                                      "MTSIM_RECORDER_CLOSE_AFTER": "1" if ignore else "0"})
                self.assertTrue(host.wait_for_line("channel 1 tuned"), host.seen)
                if ignore:
                    self.assertTrue(host.wait_for_line("close command ignored"), host.seen)
                host.interrupt()
                self.assertTrue(host.wait_for_line("mtsim: closed"), host.seen)
                self.assertEqual(host.wait(), 0, host.seen)
                self.assertTrue(os.path.exists(report), "DVBPLGClose ran\n" + host.seen)

    def test_no_arguments_reads_mtsim_conf_in_its_folder(self):
        report = os.path.join(self.dir, "report.txt")
        with open(os.path.join(self.dir, "mtsim.conf"), "w") as conf:
            conf.write("# test host\r\nplugin=%s\r\nfast=1\r\ntuning-delay=20\r\nchannel=1\r\n"
                       "socket=%s\r\ntransponder=%s\r\n" % (self.recorder, self.address, self.tp1))
        rc, out = self.session.run([self.mtsim], cwd=self.dir,
                                   env={"MTSIM_RECORDER_REPORT": win_path(report),
                                        "MTSIM_RECORDER_CLOSE_AFTER": "1"})
        self.assertEqual(rc, 0, out)
        for text in ("loaded plug-in \"Recorder\"", "switching to channel 1", "mtsim: closed"):
            self.assertIn(text, out)
        self.assertEqual(read_report(report).get("notifications"), 1)
        os.unlink(os.path.join(self.dir, "mtsim.conf"))
        rc, out = self.session.run([self.mtsim], cwd=self.dir)
        self.assertEqual(rc, 2, out)
        self.assertIn("mtsim.conf", out)

    def test_clear_errors_on_bad_input(self):
        text_ts = os.path.join(self.dir, "text.ts")
        with open(text_ts, "w") as f:
            f.write("not a transport stream\n")
        cases = [  # (arguments, text of the message); each exits with 2
            ([win_path(os.path.join(self.dir, "missing.ts"))], "missing.ts"),
            ([win_path(text_ts)], "no transport stream packets"),
            (["--plugin", "Z:\\nonexistent.dll", self.tp1], "cannot load plug-in"),
            (["--channel", "abc", self.tp1], "--channel needs a number from 0 to 2147483647"),
            (["--codepage", "99999", self.tp1], "--codepage needs a number from 0 to 65535"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                rc, out = self.session.run([self.mtsim, "--socket", self.address] + args,
                                           timeout=60)
                self.assertEqual(rc, 2, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    if not os.path.isfile(os.path.join(DATA, "e2e-tp1.ts")):
        print("skipped: the Linux build's end-to-end transponders are missing (QM_E2E_DATA='%s'; "
              "scripts/test --windows builds them)" % DATA)
        sys.exit(wine_session.SKIP)
    unittest.main(verbosity=2)
