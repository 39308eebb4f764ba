# Types of the dralvo extension module (Python 3).
import mmap
import os
import sys
from types import TracebackType
from typing import (Any, ClassVar, Dict, Generic, Iterable, Iterator, List, Literal, Optional, Tuple,
                    Sequence, Type, TypeVar, Union, final, overload)

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# What from_buffer reads: any object with the buffer protocol (bytes,
# bytearray, memoryview, mmap, array, ...).
_Buffer = Union[bytes, bytearray, memoryview, "mmap.mmap"]
_P = TypeVar("_P", bound="Parser")
_Fields = Optional[Iterable[Union[bytes, str]]]

__version__: str
# The inflate this build decodes gzip with.
gzip_inflate: Literal["isa-l", "zlib"]

class ParseError(RuntimeError):
    """A stanza that breaks the file format; offset, line and filename say where."""

    offset: int
    line: int
    filename: Optional[_Path]

class Parser(Iterator[Dict[bytes, bytes]]):
    """Parser objects"""

    # The strict reader. The filename is positional only; keyword arguments
    # are ignored at run time (those of open warn), and the stub takes none.
    def __init__(self, filename: _Path, /) -> None: ...
    @overload
    @classmethod
    def from_buffer(
        cls: Type[_P], data: _Buffer, fields: _Fields = None, text: Literal[False] = False,
        max_size: int = 4294967296,
    ) -> _P:
        """A lenient Parser of the class it is called on, over the bytes of a buffer
        (bytes, bytearray, memoryview, mmap, ...), read as dralvo.open reads a
        file, with the same keywords: compressed content is decompressed, other
        content is read in place (a clear-signed one is checked and its signed
        text copied). The class's __init__, which takes a filename, is not called."""
    @overload
    @classmethod
    def from_buffer(
        cls, data: _Buffer, fields: _Fields = None, *, text: Literal[True],
        max_size: int = 4294967296,
    ) -> "_TextParser": ...
    @overload
    @classmethod
    def from_buffer(
        cls, data: _Buffer, fields: _Fields, text: Literal[True], max_size: int = 4294967296
    ) -> "_TextParser": ...
    @overload
    @classmethod
    def from_buffer(
        cls, data: _Buffer, fields: _Fields = None, text: bool = False, max_size: int = 4294967296
    ) -> Union["Parser", "_TextParser"]: ...
    def __iter__(self: _P) -> _P: ...
    def __next__(self) -> Dict[bytes, bytes]: ...
    def close(self) -> None:
        """Release the file (or buffer) now; iterating afterwards raises RuntimeError."""
    def seek(self, offset: int, /) -> None:
        """Go to offset, where the next step reads: 0, the content's length, or an
        offset that position has shown (in any parser over the same content).
        Any other offset raises ValueError and changes nothing."""
    @property
    def position(self) -> int:
        """Offset of the next stanza's first line in the content read (after
        decompression; of a clear-signed file, in its signed text); at the
        end, the content's length. seek() takes it back."""
    @property
    def signature(self) -> Optional[bytes]:
        """The armoured signature block of a clear-signed file, as bytes; None
        for an unsigned file, and always in strict mode (Parser(filename)).
        It is not verified: gpgv does that."""
    def __enter__(self: _P) -> _P: ...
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

# For type checkers only: a Parser made with text=True, whose stanzas are
# dicts of str. At run time it is a dralvo.Parser.
class _TextParser(Iterator[Dict[str, str]]):
    def __iter__(self) -> "_TextParser": ...
    def __next__(self) -> Dict[str, str]: ...
    def close(self) -> None: ...
    def seek(self, offset: int, /) -> None: ...
    def __enter__(self) -> "_TextParser": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...
    @property
    def position(self) -> int: ...
    @property
    def signature(self) -> Optional[bytes]: ...
    @property
    def filename(self) -> Optional[_Path]: ...
    @property
    def content(self) -> memoryview: ...

@overload
def open(
    filename: _Path, fields: _Fields = None, text: Literal[False] = False,
    max_size: int = 4294967296,
) -> Parser:
    """A lenient Parser on filename, for any deb822 file: Packages, Sources,
    Release and InRelease, .dsc, .changes, debian/control (see the docs)."""
@overload
def open(
    filename: _Path, fields: _Fields = None, *, text: Literal[True], max_size: int = 4294967296
) -> _TextParser: ...
@overload
def open(filename: _Path, fields: _Fields, text: Literal[True], max_size: int = 4294967296) -> _TextParser: ...
@overload
def open(
    filename: _Path, fields: _Fields = None, text: bool = False, max_size: int = 4294967296
) -> Union[Parser, _TextParser]: ...

@overload
def parse_depends(line: bytes, /) -> List[bytes]: ...
@overload
def parse_depends(line: str, /) -> List[str]: ...

_S = TypeVar("_S", str, bytes)

# For type checkers only: what Relation and FileEntry have as struct
# sequences (tuples of their fields, on 3 subclasses of tuple). They are
# declared generic over the value's type rather than as Tuple subclasses,
# which type checkers cannot make generic.
class _StructSequence:
    if sys.version_info >= (3, 10):
        __match_args__: ClassVar[Tuple[str, ...]]
    n_fields: int
    n_sequence_fields: int
    n_unnamed_fields: int
    def __len__(self) -> int: ...

@final
class Relation(_StructSequence, Generic[_S]):
    """One alternative of a relation field: (name, archqual, op, version, arches, profiles)."""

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
    def __iter__(self) -> Iterator[Union[_S, Tuple[_S, ...], Tuple[Tuple[_S, ...], ...]]]: ...
    def __getitem__(self, index: int) -> Union[_S, Tuple[_S, ...], Tuple[Tuple[_S, ...], ...]]: ...

def parse_relations(value: _S, /) -> List[List[Relation[_S]]]: ...
def version_compare(a: Union[str, bytes], b: Union[str, bytes], /) -> int: ...
def version_key(version: Union[str, bytes], /) -> bytes: ...

# The digest names parse_checksums checks the length of.
_Digest = Literal["md5", "sha1", "sha256", "sha512"]

@final
class FileEntry(_StructSequence, Generic[_S]):
    """One line of a checksum table: (digest, size, name)."""

    @property
    def digest(self) -> _S:
        """hexadecimal digest, as written"""
    @property
    def size(self) -> int:
        """size in bytes"""
    @property
    def name(self) -> _S:
        """file name"""
    def __iter__(self) -> Iterator[Union[_S, int]]: ...
    def __getitem__(self, index: int) -> Union[_S, int]: ...

# A malformed line raises ValueError with the attributes offset and line.
def parse_checksums(value: _S, digest: Optional[_Digest] = None) -> List[FileEntry[_S]]: ...

# (name, type, section, priority, extras), extras a tuple of (key, value).
_PackageListEntry = Tuple[_S, _S, _S, _S, Tuple[Tuple[_S, _S], ...]]

def parse_package_list(value: _S, /) -> List[_PackageListEntry[_S]]: ...

# One dict per package checked: "package", "version", "architecture" (bytes,
# or str with text=True) and "installable" (bool); with explain=True a broken
# one has "reasons" (dicts, docs/api.md#check_installability) and
# "more_reasons" (int).
def check_installability(
    lists: Sequence[_Path],
    architectures: Sequence[Union[str, bytes]],
    background: Sequence[_Path] = (),
    ignore_essential: bool = False,
    latest: int = 0,
    explain: bool = False,
    max_reasons: int = 10,
    text: bool = False,
) -> Iterator[Dict[str, Any]]: ...
