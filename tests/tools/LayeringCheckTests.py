"""tools/check-layering on a small tree, as it is and with planted faults, and on the real tree.

The small tree is a project of its own: the build's cmake/Quorvia.cmake, a library in every layer and a test
target, configured with CMake so that the checker reads the target map the build writes. It passes as it is;
with the faults planted, the checker fails and names each planted edge.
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

# The good tree: library folder -> (declared dependencies, {file: includes}). Headers start with
# "#pragma once", so their first include is on line 2.
LIBRARIES = {
    "platform/base": ([], {"Base.h": [], "Base.cpp": ["platform/base/Base.h"]}),
    "platform/ui": ([], {"Window.h": ["<QWidget>"]}),
    "core/foundation": (["qv_platform_base"],
                        {"Foundation.h": ["platform/base/Base.h"],
                         "Foundation.cpp": ["core/foundation/Foundation.h", "<string>"]}),
    "core/model": (["qv_core_foundation"], {"Model.h": ["core/foundation/Foundation.h"]}),
    "coreui": (["qv_platform_ui", "qv_core_foundation"], {"Kit.h": ["platform/ui/Window.h", "<QLabel>"]}),
    "widget/views": (["qv_coreui", "qv_core_model"], {"View.h": ["coreui/Kit.h", "core/model/Model.h"]}),
    "widget/panels": (["qv_widget_views"], {"Panel.h": ["widget/views/View.h"]}),
    "widget/extra": ([], {"Extra.h": []}),
    "settings": (["qv_widget_views"], {"Settings.h": ["widget/views/View.h"]}),
    "update": (["qv_widget_views", "qv_coreui"], {"Update.h": ["widget/views/View.h", "coreui/Kit.h"]}),
}
# Files outside the libraries: the test target's sources and headers, and loose files of src/.
FILES = {
    "tests/core/model/ModelTests.cpp": ["core/model/Model.h", "ModelTestSupport.h"],
    "tests/core/model/ModelTestSupport.h": ["core/foundation/Foundation.h"],
}


def depend(folder, dependency):
    return lambda libraries, files: libraries[folder][0].append(dependency)


def include(folder, name, header):
    return lambda libraries, files: libraries[folder][1][name].append(header)


def include_in_file(path, header):
    return lambda libraries, files: files.setdefault(path, []).append(header)


# (planted faults, what the checker must say about them)
PLANTED = [
    ([include("core/foundation", "Foundation.cpp", "core/model/Model.h")],
     ["src/core/foundation/Foundation.cpp:4: includes core/model/Model.h, but qv_core_foundation does not "
      "depend on qv_core_model"]),
    ([depend("core/model", "qv_widget_extra"), include("core/model", "Model.h", "widget/extra/Extra.h")],
     ["src/core/model/Model.h:3: includes widget/extra/Extra.h: core may not use widget, a higher layer",
      "src/core/model/CMakeLists.txt: qv_core_model depends on qv_widget_extra: core may not use widget"]),
    ([depend("coreui", "qv_widget_extra"), include("coreui", "Kit.h", "widget/extra/Extra.h")],
     ["src/coreui/Kit.h:4: includes widget/extra/Extra.h: coreui may not use widget, a higher layer",
      "src/coreui/CMakeLists.txt: qv_coreui depends on qv_widget_extra: coreui may not use widget"]),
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
    ([depend("widget/views", "qv_widget_panels")],
     ["a dependency cycle: qv_widget_views -> qv_widget_panels -> qv_widget_views"]),
    ([include_in_file("src/widget/loose/Loose.h", "widget/views/View.h")],
     ["src/widget/loose/Loose.h: belongs to no library"]),
]


def include_line(header):
    return f"#include {header}\n" if header.startswith("<") else f'#include "{header}"\n'


def write_tree(root, libraries, files):
    for folder, (deps, sources) in libraries.items():
        path = root / "src" / folder
        path.mkdir(parents=True)
        target = "qv_" + folder.replace("/", "_")
        (path / "CMakeLists.txt").write_text(f"qv_library({target} DEPS {' '.join(deps)})\n")
        for name, headers in sources.items():
            (path / name).write_text("#pragma once\n" + "".join(include_line(h) for h in headers))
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
        target_include_directories(planted_tests PRIVATE src tests)
        target_link_libraries(planted_tests PRIVATE qv_core_model)
        qv_write_target_map(${{CMAKE_BINARY_DIR}}/qv_targets.json)
        """))


def check_tree(plants):
    """Configures the small tree with `plants` applied and runs the checker: (exit status, output)."""
    libraries = {folder: (list(deps), {name: list(headers) for name, headers in sources.items()})
                 for folder, (deps, sources) in LIBRARIES.items()}
    files = {name: list(headers) for name, headers in FILES.items()}
    for plant in plants:
        plant(libraries, files)
    with tempfile.TemporaryDirectory(prefix="qv-layering-") as tmp:
        root, build = Path(tmp) / "tree", Path(tmp) / "build"
        write_tree(root, libraries, files)
        configure = subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja"], capture_output=True,
                                   text=True)
        if configure.returncode != 0:
            raise RuntimeError(configure.stdout + configure.stderr)
        run = subprocess.run([sys.executable, CHECKER, build], capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr


class LayeringCheckTest(unittest.TestCase):
    def test_the_small_tree_passes_as_it_is(self):
        status, output = check_tree([])
        self.assertEqual(status, 0, output)
        self.assertIn("no fault", output)

    def test_each_planted_fault_is_named(self):
        status, output = check_tree([plant for plants, _ in PLANTED for plant in plants])
        self.assertEqual(status, 1, output)
        for _, expected in PLANTED:
            for text in expected:
                self.assertIn(text, output)
        # Nothing but the planted faults and the summary.
        self.assertEqual(len(output.splitlines()), sum(len(expected) for _, expected in PLANTED) + 1, output)

    def test_the_real_tree_passes(self):
        run = subprocess.run([sys.executable, CHECKER, BINARY_DIR], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
