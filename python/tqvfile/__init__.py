"""Read and write TQV microscopy files from Python.

    >>> import tqvfile
    >>> with tqvfile.open("cells.tqv") as f:
    ...     f.sizes                      # {'T': 3, 'Z': 4, 'Y': 2048, 'X': 2048, 'C': 3}
    ...     plane = f.frame(t=1, z=2)    # numpy view of the mapped file, no copy
    ...     stack = f.to_xarray()        # lazy, with dimension names and physical units

``to_dask`` and ``to_xarray`` need dask and xarray; everything else only numpy.
"""

from ._errors import (
    BinaryIdNotFoundError,
    BinaryIdNotFountError,
    CorruptFileError,
    FileChangedError,
    FrameNotInFileError,
    NameNotInChunkmapError,
    TqvError,
    UnexpectedCallError,
    UnsupportedChunkmapError,
)
from ._file import FILL_VALUE, File, open
from ._plate import screen_values
from ._tqvfile import __version__
from ._write import write

__all__ = [
    "__version__",
    "File",
    "open",
    "write",
    "screen_values",
    "TqvError",
    "NameNotInChunkmapError",
    "UnsupportedChunkmapError",
    "BinaryIdNotFountError",
    "BinaryIdNotFoundError",
    "UnexpectedCallError",
    "CorruptFileError",
    "FileChangedError",
    "FrameNotInFileError",
    "FILL_VALUE",
]
