"""The pieces scripts/run stands on, run for real: the desktop entry and icons in bundle/, the private desktop
of scripts/with-desktop, and the sign-in road from the local website through the stand-in browser and xdg-open
to the program registered for the quorvia scheme.

Usage: ScriptsTests.py <TestCase> (QV_SOURCE_DIR and QV_BINARY_DIR name the checkout and the build).
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

SOURCE_DIR = Path(os.environ["QV_SOURCE_DIR"])
BINARY_DIR = Path(os.environ["QV_BINARY_DIR"])
WITH_DESKTOP = SOURCE_DIR / "scripts" / "with-desktop"
LOCAL_BACKEND = BINARY_DIR / "tools" / "local-backend" / "quorvia-local-backend"


def desktop_entry(path):
    entry = {}
    for line in Path(path).read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            entry[key] = value
    return entry


class DesktopEntryTest(unittest.TestCase):
    def test_entries_are_valid_and_hand_links_of_both_schemes_to_the_app(self):
        for path in (SOURCE_DIR / "bundle" / "quorvia.desktop", SOURCE_DIR / "tools" / "stand-in-browser.desktop"):
            result = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout + result.stderr, "", path)
        app = desktop_entry(SOURCE_DIR / "bundle" / "quorvia.desktop")
        self.assertEqual(app["Exec"], "quorvia %u")
        self.assertEqual(set(filter(None, app["MimeType"].split(";"))),
                         {"x-scheme-handler/quorvia", "x-scheme-handler/quorviadev"})
        self.assertTrue((SOURCE_DIR / "bundle" / "icons" / (app["Icon"] + ".svg")).is_file())

    def test_icons_are_square_svg_drawings(self):
        for name in ("quorvia", "MenuBarIcon", "MenuBarIconDev"):
            root = ElementTree.parse(SOURCE_DIR / "bundle" / "icons" / (name + ".svg")).getroot()
            self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg", name)
            _, _, width, height = root.get("viewBox").split()
            self.assertEqual(width, height, name)
            self.assertGreater(len(list(root.iter())), 2, name)


class WithDesktopTest(unittest.TestCase):
    CHECK = textwrap.dedent("""
        import json, os, struct, subprocess
        def out(*argv, **kw):
            return subprocess.run(list(argv), capture_output=True, text=True, check=True, **kw).stdout.strip()
        subprocess.run(["secret-tool", "store", "--label=check", "service", "qv-check", "key", "k"],
                       input="kept", text=True, check=True)
        # Half a second from the default source, as a microphone would give it.
        raw = subprocess.run(["timeout", "3", "parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                              "--latency-msec=50"], capture_output=True).stdout[48000:72000]
        samples = struct.unpack("<%dh" % (len(raw) // 2), raw[: len(raw) // 2 * 2])
        print(json.dumps({
            "display": os.environ["DISPLAY"],
            "home": os.environ["HOME"],
            "pids": os.environ["QV_DESKTOP_PIDS"].split(),
            "wm": out("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"),
            "screen": out("xdpyinfo").split("dimensions:")[1].split()[0],
            "secret": out("secret-tool", "lookup", "service", "qv-check", "key", "k"),
            "sink": out("pactl", "get-default-sink"),
            "source": out("pactl", "get-default-source"),
            "peak": max(abs(s) for s in samples) if samples else 0,
        }))
    """)

    def run_inside(self, *command):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QV_IN_")}
        return subprocess.run([str(WITH_DESKTOP), *command], capture_output=True, text=True, timeout=120, env=env)

    def test_the_command_finds_display_window_manager_keyring_and_sound_and_all_stops_after(self):
        result = self.run_inside(sys.executable, "-c", self.CHECK)
        self.assertEqual(result.returncode, 0, result.stderr)
        facts = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertNotEqual(facts["display"], os.environ.get("DISPLAY"))
        self.assertNotEqual(facts["home"], os.environ.get("HOME"))
        self.assertIn("window id", facts["wm"])
        self.assertEqual(facts["screen"], "1920x1080")
        self.assertEqual(facts["secret"], "kept")
        self.assertEqual(facts["sink"], "quorvia_speaker")
        self.assertEqual(facts["source"], "quorvia_microphone")
        self.assertGreater(facts["peak"], 3000, "the microphone is a sine tone, not silence")

        # Everything it started is gone, and so are the display's lock and the private home.
        self.assertEqual(len(facts["pids"]), 3)
        for pid in facts["pids"]:
            self.assertFalse(Path("/proc", pid).exists() and "Z" not in Path("/proc", pid, "stat").read_text().split()[2],
                             f"process {pid} still runs")
        self.assertFalse(Path("/tmp/.X%s-lock" % facts["display"].lstrip(":")).exists())
        self.assertFalse(Path(facts["home"]).exists())

    def test_the_commands_status_is_the_scripts_status(self):
        self.assertEqual(self.run_inside("sh", "-c", "exit 7").returncode, 7)
        self.assertEqual(self.run_inside("true").returncode, 0)


class LocalBackendDesktop(unittest.TestCase):
    """The local backend tool, the stand-in browser registered as the web browser, and a program registered for
    the quorvia scheme through the desktop entry: the road a sign-in takes on the private desktop."""

    BACKEND_ARGUMENTS = ()

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="qv-signin-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.folder)])
        ready = self.folder / "ready.json"
        self.backend = subprocess.Popen([str(LOCAL_BACKEND), "--data", str(self.folder / "data"), "--ready-file",
                                         str(ready), *self.BACKEND_ARGUMENTS], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.stop_backend)
        deadline = time.monotonic() + 60
        while not ready.exists():
            self.assertIsNone(self.backend.poll(), "the local backend exited")
            self.assertLess(time.monotonic(), deadline, "the local backend did not get ready")
            time.sleep(0.05)
        self.endpoints = json.loads(ready.read_text())

    def stop_backend(self):
        if self.backend.poll() is None:
            self.backend.send_signal(signal.SIGTERM)
        self.backend.wait(timeout=30)
        self.backend.stdout.close()

    def drive(self, *urls):
        """Inside one private desktop: registers the browser and a stand-in app, then opens each URL with xdg-open.
        Returns, per URL, the links the app received and what the browser logged."""
        script = textwrap.dedent(f"""
            set -e
            cat > "$HOME/app" <<'EOT'
            #!/bin/sh
            printf '%s\\n' "$1" >> "$APP_LOG"
            EOT
            chmod +x "$HOME/app"
            {SOURCE_DIR}/tools/register-desktop-entry {SOURCE_DIR}/bundle/quorvia.desktop "$HOME/app"
            {SOURCE_DIR}/tools/register-desktop-entry {SOURCE_DIR}/tools/stand-in-browser.desktop \\
                {SOURCE_DIR}/tools/stand-in-browser
            i=0
            for url in "$@"; do
                i=$((i + 1))
                export APP_LOG="{self.folder}/app-$i.log" QV_STAND_IN_BROWSER_LOG="{self.folder}/browser-$i.log"
                : > "$QV_STAND_IN_BROWSER_LOG"
                xdg-open "$url" || echo "xdg-open: $?"
            done
        """)
        env = {k: v for k, v in os.environ.items() if not k.startswith("QV_IN_")}
        result = subprocess.run([str(WITH_DESKTOP), "bash", "-c", script, "drive", *urls], capture_output=True,
                                text=True, timeout=120, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        outcomes = []
        for i in range(1, len(urls) + 1):
            app_log = self.folder / f"app-{i}.log"
            outcomes.append((app_log.read_text().splitlines() if app_log.exists() else [],
                             (self.folder / f"browser-{i}.log").read_text()))
        return outcomes



class SignInLinkTest(LocalBackendDesktop):
    def test_the_sign_in_link_reaches_the_app_with_its_state_and_no_other_page_reaches_it(self):
        website = self.endpoints["website_endpoint"]
        (links, browser_log), *others = self.drive(
            website + "/auth/authorize?client=mac&version=1.0&state=St4te-x",
            website + "/workspaces",
            "http://192.0.2.1/auth/authorize")
        self.assertEqual(len(links), 1, browser_log)
        match = re.fullmatch(r"quorvia://auth\?user_id=dev-user&token=(signin-[0-9a-f]+)&state=St4te-x", links[0])
        self.assertIsNotNone(match, links[0])
        self.assertNotIn(match.group(1), browser_log, "the log keeps no token")
        self.assertIn("redirected (302) to quorvia://auth (items: user_id, token, state)", browser_log)
        self.assertIn("handed the link to the app", browser_log)

        for (links, browser_log), said in zip(others, ("no link back to the app", "only pages of the local website")):
            self.assertEqual(links, [], browser_log)
            self.assertIn(said, browser_log)

    def test_a_page_that_does_not_redirect_is_followed_by_its_link(self):
        script = self.folder / "page.py"
        script.write_text(textwrap.dedent("""
            import http.server, sys
            class Page(http.server.BaseHTTPRequestHandler):
                def do_GET(self):
                    if self.path == "/hop":
                        self.send_response(303)
                        self.send_header("Location", "/page")
                        self.end_headers()
                        return
                    body = b'<a id="open-app" href="quorvia://auth?user_id=u&amp;token=secret-t">open</a>'
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                def log_message(self, *args):
                    pass
            server = http.server.HTTPServer(("127.0.0.1", 0), Page)
            print(server.server_port, flush=True)
            server.handle_request(); server.handle_request()
        """))
        page = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(page.wait, 30)
        self.addCleanup(page.stdout.close)
        port = page.stdout.readline().strip()
        ((links, browser_log),) = self.drive(f"http://127.0.0.1:{port}/hop")
        self.assertEqual(links, ["quorvia://auth?user_id=u&token=secret-t"], browser_log)
        self.assertIn("redirected (303) to http://127.0.0.1", browser_log)
        self.assertNotIn("secret-t", browser_log)

    def test_the_tool_prints_its_endpoints_and_stops_on_sigterm_keeping_its_data(self):
        for key in ("api_endpoint", "website_endpoint", "storage_endpoint"):
            self.assertRegex(self.endpoints[key], r"^http://127\.0\.0\.1:\d+$")
        self.backend.send_signal(signal.SIGTERM)
        self.assertEqual(self.backend.wait(timeout=30), 0)
        output = self.backend.stdout.read()
        self.assertIn("local backend: API " + self.endpoints["api_endpoint"], output)
        self.assertTrue((self.folder / "data" / "storage").is_dir())
        self.assertTrue((self.folder / "data" / "recordings").is_dir())


class SignInLinkWithoutStateTest(LocalBackendDesktop):
    """The same road with a website that does not echo the page's "state" in its link back."""

    BACKEND_ARGUMENTS = ("--echo-state", "no")

    def test_the_link_back_carries_no_state(self):
        ((links, browser_log),) = self.drive(self.endpoints["website_endpoint"] + "/auth/authorize?state=St4te-x")
        self.assertEqual(len(links), 1, browser_log)
        self.assertRegex(links[0], r"^quorvia://auth\?user_id=dev-user&token=signin-[0-9a-f]+$")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]])
