import os

import pytest
from hypothesis import HealthCheck, settings

import wevra._core as core

# Property tests: modest example counts, no deadline (the sanitizer and
# debug-interpreter runs are slow); CI runs more examples than a quick local
# run.  HYPOTHESIS_PROFILE picks one explicitly.
settings.register_profile("dev", max_examples=50, deadline=None)
settings.register_profile("quick", max_examples=15, deadline=None)  # slow interpreters
settings.register_profile("ci", max_examples=150, deadline=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE") or ("ci" if os.environ.get("CI") else "dev"))


@pytest.fixture
def w():
    """The extension module itself."""
    return core
