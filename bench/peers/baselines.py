"""The baselines where python3-apt is missing (Python 2.7, pyenv's Python 3):
the same format read and tokenized in pure Python."""
import re

BLANKS = (b' ', b'\t')


def pure_python_stanzas(path):
    with open(path, 'rb') as f:
        data = f.read()
    pos = 0
    limit = len(data) - 2
    while pos < limit:
        end = data.find(b'\n\n', pos)
        fields = {}
        if end > pos:
            key = None
            for line in data[pos:end].split(b'\n'):
                if key is not None and line[:1] in BLANKS:
                    parts.append(line)
                    continue
                if key is not None:
                    fields[key] = b'\n'.join(parts)
                key, _, value = line.partition(b':')
                parts = [value[1:] if value[:1] == b' ' else value]
            fields[key] = b'\n'.join(parts)
        yield fields
        pos = end + 2


FIRST_TOKEN = re.compile(br'[^ ,()|]*')
LATER_TOKEN = re.compile(br'[,|][^a-z0-9]*([^ ,()|]*)')


def pure_python_parse_depends(line):
    if not line:
        return []
    first = FIRST_TOKEN.match(line).group()
    return [first] + [name for name in LATER_TOKEN.findall(line, len(first)) if name]
