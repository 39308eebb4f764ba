"""The baselines where python3-apt is missing (Python 2.7, pyenv's Python 3):
the same format read and tokenized in pure Python. Before any row is timed,
`check_baselines` runs them over the case files the module is tested with
(tests/cases/), and a baseline that reads a case otherwise is not timed."""
import re

import cases   # the test suite's

BLANKS = (b' ', b'\t')


def field(logical, fields):
    """Stores the logical line `logical` (its physical lines) in `fields`:
    split at its first colon, wherever that is, one space after it skipped."""
    text = logical[0] if len(logical) == 1 else b'\n'.join(logical)
    key, _, value = text.partition(b':')
    fields[key] = value[1:] if value[:1] == b' ' else value


def pure_python_stanzas_of(data):
    """The stanzas of a valid index's bytes, as dicts."""
    pos = 0
    limit = len(data) - 2
    while pos < limit:
        end = data.find(b'\n\n', pos)
        fields = {}
        if end > pos:
            logical = None
            for line in data[pos:end].split(b'\n'):
                if logical is not None and line[:1] in BLANKS:
                    logical.append(line)
                    continue
                if logical is not None:
                    field(logical, fields)
                logical = [line]
            field(logical, fields)
        yield fields
        pos = end + 2


def pure_python_stanzas(path):
    with open(path, 'rb') as f:
        data = f.read()
    return pure_python_stanzas_of(data)


FIRST_TOKEN = re.compile(br'[^ ,()|]*')
LATER_TOKEN = re.compile(br'[,|][^a-z0-9]*([^ ,()|]*)')


def pure_python_parse_depends(line):
    if not line:
        return []
    first = FIRST_TOKEN.match(line).group()
    return [first] + [name for name in LATER_TOKEN.findall(line, len(first)) if name]


def check_baselines():
    """Every baseline over the cases whose expected result is stanzas (the
    strict reader's: reader.json, and the plain content of
    compressed_content.json) or names (depends_tokenizer.json); the error
    cases are outside them. Raises AssertionError naming the first case a
    baseline reads otherwise; gives the number of cases checked."""
    checked = 0
    stanza_cases = [(c['name'], c['input']) for c in cases.load('reader', byte_keys=('input', 'stanzas'))
                    if 'stanzas' in c]
    expected = dict((c['name'], c['stanzas']) for c in cases.load('reader', byte_keys=('input', 'stanzas'))
                    if 'stanzas' in c)
    for c in cases.load('compressed_content', byte_keys=('streams', 'stanzas')):
        if 'stanzas' in c:
            stanza_cases.append((c['name'], b''.join(c['streams'])))
            expected[c['name']] = c['stanzas']
    for name, data in stanza_cases:
        want = [dict(stanza) for stanza in expected[name]]
        got = list(pure_python_stanzas_of(data))
        if got != want:
            raise AssertionError('pure Python reader reads case %s as %r, the module as %r'
                                 % (name, got, want))
        checked += 1
    for c in cases.load('depends_tokenizer', byte_keys=('input', 'names')):
        got = pure_python_parse_depends(c['input'])
        if got != c['names']:
            raise AssertionError('pure Python tokenizer reads case %s as %r, the module as %r'
                                 % (c['name'], got, c['names']))
        checked += 1
    return checked
