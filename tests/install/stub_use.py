# Ordinary use of dralvo, as a typed program writes it: `mypy --strict`
# accepts it against the installed stub.
from typing import Dict, List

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
parser = dralvo.Parser(b'/var/lib/dpkg/status', unused=True)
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
