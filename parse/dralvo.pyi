# Types of the dralvo extension module (Python 3).
import os
from types import TracebackType
from typing import Dict, Iterable, Iterator, List, Optional, Type, Union, overload

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__version__: str

class ParseError(RuntimeError):
    """A stanza that breaks the file format; offset, line and filename say where."""

    offset: int
    line: int
    filename: Optional[_Path]

class Parser(Iterator[Dict[bytes, bytes]]):
    """Parser objects"""

    # The filename is positional only; further keywords are accepted and ignored.
    def __init__(self, filename: _Path, /, **kwargs: object) -> None: ...
    def __iter__(self) -> "Parser": ...
    def __next__(self) -> Dict[bytes, bytes]: ...
    def close(self) -> None:
        """Release the file now; iterating afterwards raises RuntimeError."""
    def __enter__(self) -> "Parser": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...
    @property
    def filename(self) -> _Path:
        """The filename of the Package file we operate on"""

def open(filename: _Path, fields: Optional[Iterable[Union[bytes, str]]] = None) -> Parser:
    """A Parser on filename; with fields, each stanza's dict holds only the fields named."""

@overload
def parse_depends(line: bytes, /) -> List[bytes]: ...
@overload
def parse_depends(line: str, /) -> List[str]: ...
