"""The errors a TQV file can raise, each carrying the file library's message."""


class TqvError(ValueError):
    """A file that is not a TQV file, or one whose contents cannot mean what they claim."""


class NameNotInChunkmapError(TqvError):
    """A chunk the operation needs is not in the file's chunk map (``chunk_name``)."""


class UnsupportedChunkmapError(TqvError):
    """The file's chunk map has a form this library does not read (``file_version``, ``chunk_name``)."""


class BinaryIdNotFountError(TqvError):
    """No binary layer has the id asked for (``binid``)."""


BinaryIdNotFoundError = BinaryIdNotFountError


class UnexpectedCallError(TqvError):
    """A chunk was asked for through an operation that does not serve it (``function_name``, ``chunk_name``)."""


class CorruptFileError(TqvError):
    """Bytes of the file that cannot be what they claim to be; ``offset`` is the file position at fault."""


class FileChangedError(TqvError):
    """The open file shrank or was rewritten while it was open: reopen it.

    Frames handed out as views of the file (uncompressed frames) are no longer the file's then:
    where the file lost its bytes they read zeros, as views of ``numpy.memmap`` would fault.
    """


class FrameNotInFileError(TqvError, LookupError):
    """The file holds no frame at the loop position asked for (an acquisition that stopped early,
    a well that was not imaged). ``to_dask`` reads such frames as ``FILL_VALUE``."""
