"""tools/check-layering on a small tree, as it is and with planted faults, and on the real tree.

The small tree is a project of its own: the build's cmake/Quorvia.cmake, a library in every layer and a test
target, configured with CMake and built with Ninja, so that the checker reads the target map the build writes
and what the compiler read. Its widget libraries and platform folders bear real names, which the checker's
widget order and owners of the platform's libraries know. It passes as it is; with the faults planted, the
checker fails and names each planted edge. The faults of PLANTED are in include lines, several of which the
compiler refuses; those of PLANTED_READS compile, and some show only in what the compiler read.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ["QV_SOURCE_DIR"])
BINARY_DIR = Path(os.environ["QV_BINARY_DIR"])
CHECKER = SOURCE_DIR / "tools" / "check-layering"



class Raw(str):
    """A line of a file as it is, not a header to include."""


# The good tree: library folder -> (declared dependencies, {file: includes}). Files start with "#pragma once",
# so their first include is on line 2.
LIBRARIES = {
    "platform/base": ([], {"Base.h": [], "Base.cpp": ["platform/base/Base.h"]}),
    # A platform folder that keeps xcb to itself: Display.h is its interface.
    "platform/capture": ([], {"Connection.h": ["<xcb/xcb.h>"], "Display.h": [],
                              "Capture.cpp": ["platform/capture/Connection.h"]}),
    "platform/ui": ([], {"Window.h": ["<QWidget>", "<xcb/xcb.h>"]}),
    "core/foundation": (["qv_platform_base"],
                        {"Foundation.h": ["platform/base/Base.h"],
                         "Foundation.cpp": ["core/foundation/Foundation.h", "<string>"]}),
    "core/model": (["qv_core_foundation"], {"Model.h": ["core/foundation/Foundation.h"]}),
    "coreui": (["qv_platform_ui", "qv_core_foundation"], {"Kit.h": ["platform/ui/Window.h", "<QLabel>"]}),
    "widget/capture": ([], {"Capture.h": []}),
    "widget/targets": (["qv_platform_capture"],
                       {"Hover.h": [], "Targets.cpp": ["platform/capture/Display.h"]}),
    "widget/selection": ([], {"Selection.h": []}),
    "widget/session": (["qv_widget_capture"], {"Session.h": ["<widget/capture/Capture.h>"]}),
    "widget/viewmodel": (["qv_widget_session", "qv_coreui", "qv_core_model"],
                         {"ViewModel.h": ["coreui/Kit.h", "core/model/Model.h", "widget/session/Session.h"]}),
    "widget/views": (["qv_widget_viewmodel"], {"View.h": ["widget/viewmodel/ViewModel.h"]}),
    "settings": (["qv_widget_views"], {"Settings.h": ["widget/views/View.h"]}),
    "update": (["qv_widget_views", "qv_coreui"], {"Update.h": ["widget/views/View.h", "coreui/Kit.h"]}),
}
# Files outside the libraries: the test target's sources and headers, and loose files of src/.
FILES = {
    "tests/core/model/ModelTests.cpp": ["core/model/Model.h", "ModelTestSupport.h", Raw("int main() {}")],
    "tests/core/model/ModelTestSupport.h": ["core/foundation/Foundation.h"],
    "tests/support/Support.h": [],
}


def depend(folder, dependency):
    return lambda libraries, files, cmake: libraries[folder][0].append(dependency)


def include(folder, name, header):
    return lambda libraries, files, cmake: libraries[folder][1][name].append(header)


def include_in_file(path, header):
    return lambda libraries, files, cmake: files.setdefault(path, []).append(header)


def add_library(folder, name):
    return lambda libraries, files, cmake: libraries.setdefault(folder, ([], {name: []}))


def cmake_line(line):
    return lambda libraries, files, cmake: cmake.append(line)


# (planted faults, what the checker must say about them)
PLANTED = [
    ([include("core/foundation", "Foundation.cpp", "core/model/Model.h")],
     ["src/core/foundation/Foundation.cpp:4: includes core/model/Model.h, but qv_core_foundation does not "
      "depend on qv_core_model"]),
    ([depend("core/model", "qv_widget_capture"),
      include("core/model", "Model.h", "widget/capture/Capture.h")],
     ["src/core/model/Model.h:3: includes widget/capture/Capture.h: core may not use widget, a higher layer",
      "src/core/model/CMakeLists.txt: qv_core_model depends on qv_widget_capture: core may not use widget"]),
    ([depend("coreui", "qv_widget_capture"), include("coreui", "Kit.h", "widget/capture/Capture.h")],
     ["src/coreui/Kit.h:4: includes widget/capture/Capture.h: coreui may not use widget, a higher layer",
      "src/coreui/CMakeLists.txt: qv_coreui depends on qv_widget_capture: coreui may not use widget"]),
    # A header of src/ written in <...> is the same header.
    ([include("core/foundation", "Foundation.cpp", "<widget/selection/Selection.h>")],
     ["src/core/foundation/Foundation.cpp:5: includes widget/selection/Selection.h, but qv_core_foundation "
      "does not depend on qv_widget_selection",
      "src/core/foundation/Foundation.cpp:5: includes widget/selection/Selection.h: core may not use "
      "widget"]),
    ([depend("update", "qv_settings"), include("update", "Update.h", "settings/Settings.h")],
     ["src/update/Update.h:4: includes settings/Settings.h: update/ and settings/ are side by side",
      "src/update/CMakeLists.txt: qv_update depends on qv_settings: update/ and settings/ are side by side"]),
    ([include("core/foundation", "Foundation.h", "<QString>")],
     ["src/core/foundation/Foundation.h:3: includes <QString>: core/foundation stays free of Qt"]),
    ([depend("platform/base", "qv_platform_ui"), include("platform/base", "Base.h", "platform/ui/Window.h")],
     ["src/platform/base/Base.h:2: includes platform/ui/Window.h: platform/base stays free of Qt, and "
      "platform/ui brings it",
      "src/platform/base/CMakeLists.txt: qv_platform_base depends on qv_platform_ui: platform/base stays "
      "free of Qt"]),
    ([include("platform/base", "Base.cpp", "Base.h")],
     ['src/platform/base/Base.cpp:3: includes "Base.h": write it from the src/ root, '
      '"platform/base/Base.h"']),
    ([include_in_file("tests/core/model/ModelTestSupport.h", "widget/views/View.h")],
     ["tests/core/model/ModelTestSupport.h:2 (in planted_tests): includes widget/views/View.h, but "
      "planted_tests does not depend on qv_widget_views"]),
    ([depend("widget/viewmodel", "qv_widget_views")],
     ["src/widget/viewmodel/CMakeLists.txt: qv_widget_viewmodel depends on qv_widget_views: widget/views is "
      "above widget/viewmodel in the widget order",
      "a dependency cycle: qv_widget_views -> qv_widget_viewmodel -> qv_widget_views"]),
    ([include_in_file("src/widget/loose/Loose.h", "widget/views/View.h")],
     ["src/widget/loose/Loose.h: belongs to no library"]),
    # Two widget libraries of one row of the widget order: a new edge between them is not taken silently.
    ([depend("widget/selection", "qv_widget_session"),
      include("widget/selection", "Selection.h", "widget/session/Session.h")],
     ["src/widget/selection/Selection.h:2: includes widget/session/Session.h: widget/selection and "
      "widget/session are side by side in the widget order",
      "src/widget/selection/CMakeLists.txt: qv_widget_selection depends on qv_widget_session: "
      "widget/selection and widget/session are side by side in the widget order"]),
    ([add_library("widget/extra", "Extra.h")],
     ["src/widget/extra: qv_widget_extra: widget/extra has no place in the widget order"]),
    # The platform's libraries outside the platform folders that own them, in a library above and in another
    # platform folder.
    ([include("coreui", "Kit.h", "<xcb/xcb.h>"), include("platform/base", "Base.cpp", "<curl/curl.h>"),
      include("platform/base", "Base.cpp", "<glib-object.h>")],
     ["src/coreui/Kit.h:5: includes <xcb/xcb.h>: xcb belongs to platform/capture, platform/desktop, "
      "platform/ui",
      "src/platform/base/Base.cpp:4: includes <curl/curl.h>: curl belongs to platform/net",
      "src/platform/base/Base.cpp:5: includes <glib-object.h>: GLib/GIO belongs to platform/desktop"]),
    ([cmake_line("target_include_directories(planted_tests PRIVATE src/core)")],
     ["planted_tests: puts {tmp}/tree/src/core on its include path: the headers of src/ come with the "
      "libraries it links"]),
    # The compiler refuses the includes above of libraries a target does not link (and of Qt and GLib without
    # their folders): what it did not compile, the check cannot judge, and says so.
    ([], [f"{target}: {source} not compiled in {{tmp}}/build: build first (the check judges the headers the "
          "compiler read)" for target, source in [
              ("planted_tests", "tests/core/model/ModelTests.cpp"),
              ("qv_core_foundation", "src/core/foundation/Foundation.cpp"),
              ("qv_platform_base", "src/platform/base/Base.cpp")]]),
]

FOUNDATION = "src/core/foundation/Foundation.cpp"
TARGETS = "src/widget/targets/Targets.cpp"
# Faults that compile. Foundation.cpp has three lines before them and Targets.cpp two.
PLANTED_READS = [
    # A platform library's header written in quotes, an include split by a comment and one over two lines:
    # the include lines name them.
    ([include("core/foundation", "Foundation.cpp", "curl/curl.h")],
     [f'{FOUNDATION}:4: includes "curl/curl.h": curl belongs to platform/net: use it through them']),
    ([include("core/foundation", "Foundation.cpp", Raw("#/* the queue's database */include <sqlite3.h>"))],
     [f"{FOUNDATION}:5: includes <sqlite3.h>: SQLite belongs to platform/sqlite: use it through them"]),
    ([include("core/foundation", "Foundation.cpp", Raw("#include \\\n    <archive.h>"))],
     [f"{FOUNDATION}:6: includes <archive.h>: libarchive belongs to platform/desktop: use it through them"]),
    # Through a macro: only the compiler's record has it.
    ([include("core/foundation", "Foundation.cpp",
              Raw("#define QV_SOUND <pulse/simple.h>\n#include QV_SOUND"))],
     [f"{FOUNDATION}: reads pulse/simple.h: PulseAudio belongs to platform/capture, platform/sound: use it "
      "through them"]),
    # A relative path out of src/ into the tests' support.
    ([include("core/foundation", "Foundation.cpp", "../../../tests/support/Support.h")],
     [f'{FOUNDATION}:10: includes "../../../tests/support/Support.h", tests/support/Support.h: a file of '
      "src/ reads only headers of src/, of the build and of the system"]),
    # Qt through a macro, in a library that stays free of it.
    ([cmake_line("find_package(Qt6 REQUIRED COMPONENTS Core)"),
      cmake_line("target_link_libraries(qv_core_foundation PRIVATE Qt6::Core)"),
      include("core/foundation", "Foundation.cpp", Raw("#define QV_QT <QtCore/qglobal.h>\n#include QV_QT"))],
     [f"{FOUNDATION}: reads QtCore/qglobal.h: core/foundation stays free of Qt",
      "src/core/foundation/CMakeLists.txt: qv_core_foundation links Qt6::Core: core/foundation stays free of "
      "Qt"]),
    # A public header of a platform folder that hands xcb on to the widget: nothing in Targets.cpp names it.
    ([include("widget/targets", "Targets.cpp", "platform/capture/Connection.h")],
     [f"{TARGETS}: reads xcb/xcb.h through platform/capture/Connection.h: xcb belongs to platform/capture, "
      "platform/desktop, platform/ui: use it through them"]),
    # A header of src/ found beside its includer, by a name a macro spells.
    ([include("widget/targets", "Targets.cpp", Raw('#define QV_HOVER "Hover.h"\n#include QV_HOVER'))],
     [f"{TARGETS}: reads widget/targets/Hover.h, found as src/widget/targets/Hover.h and not in an include "
      "folder: write it from the src/ root"]),
]


def include_line(header):
    if isinstance(header, Raw):
        return header + "\n"
    return f"#include {header}\n" if header.startswith("<") else f'#include "{header}"\n'


def write_tree(root, libraries, files, cmake):
    for folder, (deps, sources) in libraries.items():
        path = root / "src" / folder
        path.mkdir(parents=True)
        target = "qv_" + folder.replace("/", "_")
        (path / "CMakeLists.txt").write_text(f"qv_library({target} DEPS {' '.join(deps)})\n")
        for name, headers in sources.items():
            # Named on the first line: the compiler takes two headers of the same text and time for one.
            (path / name).write_text(f"#pragma once // {name}\n" + "".join(include_line(h) for h in headers))
    for name, headers in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(include_line(h) for h in headers))
    (root / "CMakeLists.txt").write_text(textwrap.dedent(f"""\
        cmake_minimum_required(VERSION 3.25)
        project(Planted LANGUAGES CXX)
        include({SOURCE_DIR}/cmake/Quorvia.cmake)
        foreach(folder {' '.join(libraries)})
            add_subdirectory(src/${{folder}})
        endforeach()
        add_executable(planted_tests tests/core/model/ModelTests.cpp)
        target_include_directories(planted_tests PRIVATE tests)
        target_link_libraries(planted_tests PRIVATE qv_core_model)
        """) + "".join(line + "\n" for line in cmake)
        + "qv_write_target_map(${CMAKE_BINARY_DIR}/qv_targets.json)\n")


def check_tree(plants, touch=None):
    """Configures and builds the small tree with `plants` applied (what compiles of it) and runs the checker:
    (exit status, output). `touch`, a file of the tree, is changed after the build."""
    libraries = {folder: (list(deps), {name: list(headers) for name, headers in sources.items()})
                 for folder, (deps, sources) in LIBRARIES.items()}
    files = {name: list(headers) for name, headers in FILES.items()}
    cmake = []
    for plant in plants:
        plant(libraries, files, cmake)
    with tempfile.TemporaryDirectory(prefix="qv-layering-") as tmp:
        tmp = os.path.realpath(tmp)
        root, build = Path(tmp) / "tree", Path(tmp) / "build"
        write_tree(root, libraries, files, cmake)
        configure = subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja"], capture_output=True,
                                   text=True)
        if configure.returncode != 0:
            raise RuntimeError(configure.stdout + configure.stderr)
        subprocess.run(["cmake", "--build", build, "--", "-k", "0"], capture_output=True)
        if touch:
            later = (root / touch).stat().st_mtime + 10
            os.utime(root / touch, (later, later))
        run = subprocess.run([sys.executable, CHECKER, build], capture_output=True, text=True)
        return run.returncode, (run.stdout + run.stderr).replace(tmp, "{tmp}")


class LayeringCheckTest(unittest.TestCase):
    def test_the_small_tree_passes_as_it_is(self):
        status, output = check_tree([])
        self.assertEqual(status, 0, output)
        self.assertIn("no fault", output)

    def test_a_file_changed_since_the_build_is_named(self):
        status, output = check_tree([], touch="src/platform/base/Base.cpp")
        self.assertEqual(status, 1, output)
        self.assertIn("qv_platform_base: src/platform/base/Base.cpp changed since it was compiled in "
                      "{tmp}/build: build first", output)

    def assert_named(self, planted):
        status, output = check_tree([plant for plants, _ in planted for plant in plants])
        self.assertEqual(status, 1, output)
        for _, expected in planted:
            for text in expected:
                self.assertIn(text, output)
        # Nothing but the planted faults and the summary.
        self.assertEqual(len(output.splitlines()), sum(len(expected) for _, expected in planted) + 1, output)

    def test_each_planted_fault_is_named(self):
        self.assert_named(PLANTED)

    def test_each_planted_read_is_named(self):
        self.assert_named(PLANTED_READS)

    def test_the_real_tree_passes(self):
        run = subprocess.run([sys.executable, CHECKER, BINARY_DIR], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
