"""tools/check-platform-words on small planted trees: each text that names the other platform fails, naming
its file, line and word; log lines, comments and identifiers pass."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(os.environ["QV_SOURCE_DIR"]) / "tools" / "check-platform-words"

# (planted C++ text, the word the checker must name on its line 2, or None when the text must pass)
CASES = [
    ('auto t = QStringLiteral("Welcome to Quorvia for Mac.");', "Mac"),
    ('addRow("dock.rectangle", 16, "Hide from Dock (Switch App Mode)", dock_);', "the Dock"),
    ('constexpr std::string_view kTitle = "macOS is taking longer than expected";', "macOS"),
    ('const char* t = "Pause Time Machine or wait for the backup to finish";', "Time Machine"),
    ('alert.buttons = {"Open System Settings", "Cancel"};', "System Settings"),
    ('return "Quit Quorvia, drag it into your Applications "\n       "folder, and open it from there.";',
     "the Applications folder"),
    ('return "One likely cause: the system "\n  /* split */ "keeps forgetting, on lower-memory Macs";', "Mac"),
    ('auto t = R"(Stop macOS panning)";', "macOS"),
    ('auto t = u8"Your Mac is running hot.";', "Mac"),
    ('log("[RecordingController] thermal=serious — macOS is "\n    "throttling");', None),
    ('// macOS keeps forgetting the permission in System Settings\nint hideDock = 0;', None),
    ('const char* atom = "_NET_WM_WINDOW_TYPE_DOCK"; const char* key = "hideDock";', None),
    ('const char* url = "x-apple.systempreferences:com.apple.preference.security";', None),
    ("char quote = '\"'; const char* t = \"Machine time\";", None),
]


def check(folder):
    return subprocess.run([sys.executable, str(CHECKER), str(folder)], capture_output=True, text=True)


class PlatformWordsCheckTests(unittest.TestCase):
    def test_each_planted_text(self):
        for text, word in CASES:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as folder:
                source = Path(folder) / "widget" / "Texts.cpp"
                source.parent.mkdir()
                source.write_text("namespace qv {\n" + text + "\n}\n")
                result = check(folder)
                if word is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertEqual(result.stdout, "")
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(f"{source}:2: {word}: ", result.stdout)

    def test_headers_are_read_and_other_files_are_not(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "Noun.h").write_text('inline constexpr const char* grant = "See System Settings.";\n')
            (Path(folder) / "notes.txt").write_text('"Welcome to Quorvia for Mac."\n')
            result = check(folder)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout.splitlines(),
                             [f'{Path(folder) / "Noun.h"}:1: System Settings: "See System Settings."'])


if __name__ == "__main__":
    unittest.main()
