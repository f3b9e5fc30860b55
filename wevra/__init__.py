"""HTML documents, style sheets and scripts built from Python calls."""

from ._core import *  # noqa: F401,F403
from ._core import __all__, __doc__  # noqa: F401
