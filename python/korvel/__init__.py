"""Korvel: an embedded property-graph database."""

# Load pyarrow first so the Arrow and Parquet libraries the native module links are in the process.
import pyarrow as _pyarrow  # noqa: F401

from . import _lib
from ._lib import *  # noqa: F401,F403

__version__ = _lib.__version__
