# Ordinary use of dralvo, as a typed program writes it: `mypy --strict`
# accepts it against the installed stub.
from typing import Dict, List, Optional

import dralvo


def depended_upon(path: str) -> Dict[bytes, int]:
    counts: Dict[bytes, int] = {}
    for stanza in dralvo.Parser(path):
        value = stanza.get(b'Depends')
        if value is not None:
            for name in dralvo.parse_depends(value):
                counts[name] = counts.get(name, 0) + 1
    return counts


names: List[str] = dralvo.parse_depends('libc6 (>= 2.36), libfoo | libbar')
parser = dralvo.Parser(b'/var/lib/dpkg/status')
filename = parser.filename
version: str = dralvo.__version__


def first_error_line(path: str) -> int:
    with dralvo.Parser(path) as p:
        try:
            for _ in p:
                pass
        except dralvo.ParseError as e:
            return e.line
    p.close()
    return 0


class Index(dralvo.Parser):
    pass


def stanzas_in_memory(data: bytes, view: memoryview) -> int:
    own: Index = Index.from_buffer(data)   # a subclass gets its own type
    return sum(1 for _ in own) + sum(1 for _ in dralvo.Parser.from_buffer(view))


def unversioned_names(value: bytes) -> List[bytes]:
    return [alt.name for group in dralvo.parse_relations(value) for alt in group
            if not alt.version and alt.arches == ()]


text_relations: List[List[dralvo.Relation[str]]] = dralvo.parse_relations('a:any (>= 1)')
profile_terms: List[str] = [t for g in text_relations[0][0].profiles for t in g]
order: int = dralvo.version_compare(b'1.0', '1.0~rc1')


def signed_release(path: str) -> Dict[str, str]:
    release = dralvo.open(path, text=True)
    signature: Optional[bytes] = release.signature
    assert signature is not None
    return next(release)


def offsets_then_jump(path: str, name: bytes) -> Optional[Dict[bytes, bytes]]:
    index = dralvo.open(path, fields=['Package'])
    offsets: Dict[bytes, int] = {}
    while True:
        at: int = index.position
        stanza = next(index, None)
        if stanza is None:
            break
        offsets[stanza[b'Package']] = at
    again = dralvo.open(path, max_size=1 << 20)
    again.seek(offsets[name])
    return next(again)


def text_or_bytes(data: bytes, text: bool) -> int:
    return sum(len(s) for s in dralvo.Parser.from_buffer(data, None, text))


def sha256_of(value: bytes, name: bytes) -> Optional[bytes]:
    for entry in dralvo.parse_checksums(value, digest='sha256'):
        if entry.name == name:
            return entry.digest
    return None


sizes: List[int] = [entry.size for entry in dralvo.parse_checksums('ab 1 x')]
binaries: List[str] = [name for name, _, _, _, _ in dralvo.parse_package_list('a deb x y')]
arches: List[bytes] = [value for _, _, _, _, extras in dralvo.parse_package_list(b'a deb x y arch=any')
                       for key, value in extras if key == b'arch']
