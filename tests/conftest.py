import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, settings


# Property tests: modest example counts, no deadline (the sanitizer and
# debug-interpreter runs are slow); CI runs more examples than a quick local
# run.  HYPOTHESIS_PROFILE picks one explicitly.
settings.register_profile("dev", max_examples=50, deadline=None)
settings.register_profile("quick", max_examples=15, deadline=None)  # slow interpreters
settings.register_profile("ci", max_examples=150, deadline=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE") or ("ci" if os.environ.get("CI") else "dev"))


@pytest.fixture
def run_python():
    """Runs Python code in a fresh interpreter that imports this build of the
    module; for faults that would take the test process down with them.  It
    has the test process's import path, on which pytest puts this directory,
    so the stand-ins of `helpers` import there too."""
    def run(code, *argv, timeout=None):
        return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code), *argv],
                              capture_output=True, text=True, timeout=timeout,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return run
