# Types of the dralvo extension module (Python 3).
import mmap
import os
import sys
from types import TracebackType
from typing import (ClassVar, Dict, Generic, Iterable, Iterator, List, Literal, Optional, Tuple, Type,
                    TypeVar, Union, final, overload)

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# What from_buffer reads: any object with the buffer protocol (bytes,
# bytearray, memoryview, mmap, array, ...).
_Buffer = Union[bytes, bytearray, memoryview, "mmap.mmap"]
_P = TypeVar("_P", bound="Parser")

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
    @classmethod
    def from_buffer(
        cls: Type[_P], data: _Buffer, fields: Optional[Iterable[Union[bytes, str]]] = None
    ) -> _P:
        """Parser over the bytes of a buffer (bytes, bytearray, memoryview, mmap, ...);
        compressed content is decompressed, other content is read in place."""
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
    def filename(self) -> Optional[_Path]:
        """The filename of the Package file we operate on"""
    @property
    def content(self) -> memoryview:
        """The content the parser reads, as a read-only memoryview: the bytes of a plain
        file or buffer, the decompressed bytes of compressed input (decoded whole on
        first use). The view keeps them alive after close() or re-initialisation."""

def open(filename: _Path, fields: Optional[Iterable[Union[bytes, str]]] = None) -> Parser:
    """A Parser on filename; with fields, each stanza's dict holds only the fields named."""

@overload
def parse_depends(line: bytes, /) -> List[bytes]: ...
@overload
def parse_depends(line: str, /) -> List[str]: ...

_S = TypeVar("_S", str, bytes)

# A struct sequence: a tuple of the six fields (on 3 a subclass of tuple).
# Declared generic over the value's type rather than as a Tuple subclass,
# which type checkers cannot make generic.
@final
class Relation(Generic[_S]):
    """One alternative of a relation field: (name, archqual, op, version, arches, profiles)."""

    if sys.version_info >= (3, 10):
        __match_args__: ClassVar[Tuple[str, ...]]
    n_fields: int
    n_sequence_fields: int
    n_unnamed_fields: int
    @property
    def name(self) -> _S:
        """package name"""
    @property
    def archqual(self) -> _S:
        """architecture qualifier after the colon, empty when absent"""
    @property
    def op(self) -> _S:
        """one of <<, <=, =, >=, >>; empty when unversioned"""
    @property
    def version(self) -> _S:
        """version of the constraint, empty when unversioned"""
    @property
    def arches(self) -> Tuple[_S, ...]:
        """words inside [...], in order"""
    @property
    def profiles(self) -> Tuple[Tuple[_S, ...], ...]:
        """one tuple of terms per <...> group"""
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Union[_S, Tuple[_S, ...], Tuple[Tuple[_S, ...], ...]]]: ...
    def __getitem__(self, index: int) -> Union[_S, Tuple[_S, ...], Tuple[Tuple[_S, ...], ...]]: ...

def parse_relations(value: _S, /) -> List[List[Relation[_S]]]: ...
def version_compare(a: Union[str, bytes], b: Union[str, bytes], /) -> int: ...

# The digest names parse_checksums checks the length of.
_Digest = Literal["md5", "sha1", "sha256", "sha512"]

@final
class FileEntry(Generic[_S]):
    """One line of a checksum table: (digest, size, name)."""

    if sys.version_info >= (3, 10):
        __match_args__: ClassVar[Tuple[str, ...]]
    n_fields: int
    n_sequence_fields: int
    n_unnamed_fields: int
    @property
    def digest(self) -> _S:
        """hexadecimal digest, as written"""
    @property
    def size(self) -> int:
        """size in bytes"""
    @property
    def name(self) -> _S:
        """file name"""
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Union[_S, int]]: ...
    def __getitem__(self, index: int) -> Union[_S, int]: ...

# A malformed line raises ValueError with the attributes offset and line.
def parse_checksums(value: _S, digest: Optional[_Digest] = None) -> List[FileEntry[_S]]: ...

# (name, type, section, priority, extras), extras a tuple of (key, value).
_PackageListEntry = Tuple[_S, _S, _S, _S, Tuple[Tuple[_S, _S], ...]]

def parse_package_list(value: _S, /) -> List[_PackageListEntry[_S]]: ...
