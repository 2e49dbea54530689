"""The chain end to end under wine64: srcctl.exe starts mtsim.exe with QuillPlugin.dll and
HttpSink.dll on the demo transponders; from Linux, curl fetches the playlist and a television and
a radio channel, ffprobe reads each (service name, codecs, no continuity error), a channel on
another transponder follows (a zap), the guide scan that starts when nobody watches writes
listings valid against the listing DTD (xmllint), and srcctl.exe stop ends the host in order.
The transponders and the channel list are the Linux build's (target e2e_demo_data); the plug-in
reads the list through the Access driver's stand-in (ODBCSYSINI) from a SQLite channels.mdb."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "wine"))
import channels_sqlite  # noqa: E402
import wine_session  # noqa: E402
from wine_session import win_path  # noqa: E402

DATA = os.path.join(os.environ.get("QM_E2E_DATA", ""), "demo")
SOURCE = os.environ.get("QM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
LISTING_DTD = os.path.join(SOURCE, "plugin", "epg", "xmltv_listing.dtd")
KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh"

# Short guide-scan limits (seconds): every one stays below Wine's 65,535 ms multimedia timer
# limit, which the plug-in's defaults (750 s and 300 s) exceed.
CHANNEL_CHANGE_S = 10
EPG_START_S = 3
EPG_NO_DATA_S = 10
EPG_PARSING_S = 30
EPG_RESCAN_S = 60
STREAM_SECONDS = 5  # how much of each stream is read


def reg_text(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def await_true(condition, timeout_s, interval_s=0.2):
    """Polls condition until it holds or timeout_s passes (a bound, not a measure)."""
    deadline = time.monotonic() + timeout_s
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval_s)


def probe(path):
    """(service name, provider, codec names, continuity errors) of a captured stream."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "program_tags=service_name,service_provider:stream=codec_name",
                          "-of", "json", path], capture_output=True, text=True).stdout
    info = json.loads(out or "{}")
    tags = (info.get("programs") or [{}])[0].get("tags", {})
    codecs = sorted({s.get("codec_name", "") for s in info.get("streams", [])} - {"", "epg"})
    log = subprocess.run(["ffmpeg", "-hide_banner", "-v", "debug", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True).stderr
    return (tags.get("service_name"), tags.get("service_provider"), codecs,
            log.count("Continuity check failed"))


class ChainUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = wine_session.WineSession("e2e_wine_test")
        cls.addClassCleanup(cls.session.close)
        cls.addClassCleanup(cls.session.run, ["taskkill", "/F", "/IM", "mtsim.exe"])
        cls.dir = cls.session.dir
        cls.port = free_port()
        cls.base = "http://127.0.0.1:%d" % cls.port
        with open(os.path.join(DATA, "channels.json"), encoding="utf-8") as f:
            cls.channels = json.load(f)["channels"]
        cls.transponders = sorted(os.path.join(DATA, name) for name in os.listdir(DATA)
                                  if name.endswith(".ts"))
        mt = os.path.join(cls.dir, "mt")
        os.makedirs(mt)
        channels_sqlite.write({"channels": cls.channels,
                               "favorites": [{"FavID": 1, "Name": "TV"},
                                             {"FavID": 2, "Name": "Radio"}]},
                              os.path.join(mt, "channels.mdb"))
        # One frequency per channel (kHz, UHF raster) in channel order; the guide scan visits
        # the first channel of each transponder.
        cls.frequency = {c["CHID"]: 474000 + 8000 * i for i, c in enumerate(cls.channels)}
        firsts = {}
        for c in cls.channels:
            firsts.setdefault(c["TSID"], c["CHID"])
        cls.scanned = [cls.frequency[chid] for chid in firsts.values()]
        source = os.path.join(cls.dir, "Sources", "MyTheatre")
        os.makedirs(source)
        with open(os.path.join(source, "frequencies.ini"), "w", newline="") as f:
            f.write("[Frequencies]\r\n")
            for chid, khz in cls.frequency.items():
                f.write("%d = %d\r\n" % (khz, chid))
            f.write("\r\n[EPGScanList]\r\n")
            for khz in cls.scanned:
                f.write("%d = \r\n" % khz)
        sink = os.path.join(cls.dir, "Sinks", "HttpSink")
        os.makedirs(sink)
        shutil.copy(cls.session.exe("HttpSink.dll"), sink)
        cls.listings = os.path.join(cls.dir, "listings")
        # The default command window: the plug-in switches channels by running the host program
        # with "/SET /CHID n" and nothing else, as it runs MyTheatre.
        with open(os.path.join(mt, "mtsim.conf"), "w") as conf:
            conf.write("plugin=%s\r\nchannel=0\r\ncodepage=28595\r\n"
                       % win_path(cls.session.exe("QuillPlugin.dll")))
            for t in cls.transponders:
                conf.write("transponder=%s\r\n" % win_path(t))
        cls.session.import_registry(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[{k}]\r\n\"Install path\"={install}\r\n\r\n"
            "[{k}\\Sources\\MyTheatre]\r\n\"Executable\"={exe}\r\n\"ExecutableDir\"={mt}\r\n"
            "\"FrequencyMapFile\"=\"frequencies.ini\"\r\n\"Log file\"=\"quillplugin.log\"\r\n"
            "\"Log level\"=dword:00000002\r\n\"Codepage\"=dword:00006fb3\r\n"
            "\"ChChangeTimeout\"=dword:{chchange:08x}\r\n\"WaitForSignalTimeout\"=dword:0000000a\r\n"
            "\"ShutdownTimeout\"=dword:0000000a\r\n\"StartupTimeout\"=dword:0000001e\r\n\r\n"
            "[{k}\\EPG]\r\n\"EPGListingsDir\"={listings}\r\n"
            "\"EPGStartParsingTimeout\"=dword:{start:08x}\r\n"
            "\"EPGNoDataTimeout\"=dword:{nodata:08x}\r\n"
            "\"EPGParsingTimeout\"=dword:{parsing:08x}\r\n"
            "\"EPGRescanTimeout\"=dword:{rescan:08x}\r\n\r\n"
            "[{k}\\Sinks\\HttpSink]\r\n\"Active\"=dword:00000001\r\n"
            "\"SinkControl\"=\"HttpSink.dll\"\r\n\"Address\"=\"127.0.0.1\"\r\n"
            "\"Port\"=dword:{port:08x}\r\n\"DiscoveryPort\"=dword:{discovery:08x}\r\n".format(
                k=KEY, install=reg_text(win_path(cls.dir)),
                exe=reg_text(win_path(cls.session.exe("mtsim.exe"))), mt=reg_text(win_path(mt)),
                chchange=CHANNEL_CHANGE_S, listings=reg_text(win_path(cls.listings)),
                start=EPG_START_S, nodata=EPG_NO_DATA_S, parsing=EPG_PARSING_S,
                rescan=EPG_RESCAN_S, port=cls.port,
                # Discovery on a port of its own: tests running beside this one answer on theirs.
                discovery=free_port(socket.SOCK_DGRAM)))


    def plugin_log(self):
        path = os.path.join(self.dir, "Sources", "MyTheatre", "quillplugin.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            data = f.read()
        return data.decode("utf-16" if data[:2] == b"\xff\xfe" else "utf-8", "replace")

    def fetch(self, path, out, max_time=10):
        return subprocess.run(["curl", "-s", "-o", out, "--max-time", str(max_time), "-w",
                               "%{http_code}", self.base + path],
                              capture_output=True, text=True).stdout

    def channel(self, name):
        return next(c for c in self.channels if c["Name"] == name)

    def test_chain(self):
        rc, out = self.session.run([self.session.exe("srcctl.exe"), "start"])
        self.assertEqual(rc, 0, out)
        self.assertIn("Source program was started", out)

        # The playlist, once the sink listens.
        playlist = os.path.join(self.dir, "playlist.m3u")
        self.assertTrue(await_true(lambda: self.fetch("/playlist.m3u", playlist, 2) == "200", 60),
                        self.plugin_log())
        with open(playlist, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("#EXTM3U"), text)
        urls = re.findall(r"^http\S+", text, re.M)
        self.assertEqual(len(urls), len(self.channels), text)

        # A television and a radio channel of one transponder, then one on another transponder:
        # the last is a zap that retunes the host.
        cases = [  # (channel, codecs that must be there)
            ("Quill One", {"mpeg2video"}),
            ("Quill Radio", set()),
            ("Quill Two", {"mpeg2video"}),
        ]
        tsid_of = {}
        for name, video in cases:
            with self.subTest(channel=name):
                c = self.channel(name)
                tsid_of[name] = c["TSID"]
                capture = os.path.join(self.dir, "%d.ts" % c["CHID"])
                code = self.fetch("/stream/%d000" % self.frequency[c["CHID"]], capture,
                                  STREAM_SECONDS)
                self.assertEqual(code, "200", self.plugin_log())
                service, provider, codecs, cc = probe(capture)
                self.assertEqual(service, name, codecs)
                self.assertTrue(provider, capture)
                self.assertTrue(video <= set(codecs), codecs)
                self.assertTrue(set(codecs) & {"mp2", "ac3"}, codecs)
                if not video:
                    self.assertNotIn("mpeg2video", codecs)
                self.assertEqual(cc, 0, "continuity errors in " + capture)
        self.assertNotEqual(tsid_of["Quill One"], tsid_of["Quill Two"], "a zap to another "
                            "transponder")

        # Nobody watches now: the guide scan starts and writes a listing per scanned channel.
        files = [os.path.join(self.listings, "%d000.xml" % khz) for khz in self.scanned]
        bound = EPG_START_S + len(files) * (CHANNEL_CHANGE_S + EPG_PARSING_S + 5) + 10
        self.assertTrue(await_true(lambda: all(os.path.getsize(f) > 0 for f in files
                                               if os.path.exists(f)) and
                                   all(os.path.exists(f) for f in files), bound),
                        "listings: %s\n%s" % (os.listdir(self.listings)
                                              if os.path.isdir(self.listings) else "none",
                                              self.plugin_log()[-4000:]))
        for f in files:
            with self.subTest(listing=f):
                lint = subprocess.run(["xmllint", "--noout", "--dtdvalid", LISTING_DTD, f],
                                      capture_output=True, text=True)
                self.assertEqual(lint.returncode, 0, lint.stderr)
                with open(f, encoding="utf-8") as xml:
                    self.assertIn("<programme ", xml.read())

        # srcctl stop ends the host through the exit flag, in order.
        rc, out = self.session.run([self.session.exe("srcctl.exe"), "stop"])
        self.assertEqual(rc, 0, out)
        self.assertIn("Source program has exited", out)
        self.assertNotIn("Timeout on waiting", out)
        self.assertIn("Tuner handler is terminated", self.plugin_log())
        rc, out = self.session.run([self.session.exe("srcctl.exe"), "status"])
        self.assertEqual(rc, 1, out)


if __name__ == "__main__":
    missing = [what for what, ok in (
        ("the Linux build's demo transponders (QM_E2E_DATA='%s'; scripts/test --windows "
         "builds them with the target e2e_demo_data)" % DATA,
         os.path.isfile(os.path.join(DATA, "channels.json"))),
        ("ODBCSYSINI (the Access driver's stand-in)", bool(os.environ.get("ODBCSYSINI"))),
        ("curl, ffprobe, ffmpeg and xmllint", all(shutil.which(t) for t in
                                                  ("curl", "ffprobe", "ffmpeg", "xmllint"))),
        ("HttpSink.dll", os.path.isfile(os.path.join(os.environ.get("QM_WIN_BIN", ""),
                                                     "HttpSink.dll")))) if not ok]
    if missing:
        print("skipped: missing " + "; ".join(missing))
        sys.exit(wine_session.SKIP)
    unittest.main(verbosity=2)
