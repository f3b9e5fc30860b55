"""The build: warnings are errors only where the project asks for it."""

import json
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.skipif(not (shutil.which("cmake") and shutil.which("ninja")), reason="needs cmake, ninja")
@pytest.mark.parametrize("option, werror", [([], False), (["-DWEVRA_WERROR=ON"], True)])
def test_warnings_are_errors_only_when_asked(tmp_path, option, werror):
    """A plain `pip install .` must not fail on a warning that a newer
    compiler adds; the project's own builds (tools/, CI) turn the option on."""
    subprocess.run(["cmake", "-G", "Ninja", "-S", ROOT, "-B", str(tmp_path), "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                    f"-DPython_EXECUTABLE={sys.executable}", *option],
                   check=True, capture_output=True)
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    assert commands
    for command in commands:
        assert ("-Werror" in command["command"].split()) == werror, command["file"]
        assert "-Wall" in command["command"].split()
