# Types of the dralvo extension module (Python 3).
import os
from typing import Dict, Iterator, List, Union, overload

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__version__: str

class Parser(Iterator[Dict[bytes, bytes]]):
    """Parser objects"""

    # The filename is positional only; further keywords are accepted and ignored.
    def __init__(self, filename: _Path, /, **kwargs: object) -> None: ...
    def __iter__(self) -> "Parser": ...
    def __next__(self) -> Dict[bytes, bytes]: ...
    @property
    def filename(self) -> _Path:
        """The filename of the Package file we operate on"""

@overload
def parse_depends(line: bytes, /) -> List[bytes]: ...
@overload
def parse_depends(line: str, /) -> List[str]: ...
