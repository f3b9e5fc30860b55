import pytest

import wevra._core as core


@pytest.fixture
def w():
    """The extension module itself."""
    return core
