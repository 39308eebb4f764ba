"""Reading the peers' C, C++ and Perl test sources: comments taken out and
string literals decoded, so the extractors match the code as it runs."""
import re

# A C string literal, and a run of them that the compiler joins.
C_STRING = r'"(?:[^"\\\n]|\\.)*"'
C_STRINGS = r'(?:%s\s*)+' % C_STRING

_ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', 'f': '\f', 'v': '\v', '\\': '\\',
            '"': '"', "'": "'", 'a': '\a', 'b': '\b', '?': '?'}


def strip_c_comments(text):
    """`text` without its // and /* */ comments (strings and character
    literals kept as they are); a comment becomes one space."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
            out.append(' ')
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
            out.append(' ')
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def c_strings(run):
    """The bytes of a run of C string literals (C_STRINGS), joined."""
    out = []
    for literal in re.findall(C_STRING, run):
        body, i = literal[1:-1], 0
        while i < len(body):
            if body[i] != '\\':
                out.append(body[i])
                i += 1
                continue
            nxt = body[i + 1]
            if nxt == 'x':
                m = re.match(r'[0-9a-fA-F]+', body[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
            elif nxt in '01234567':
                m = re.match(r'[0-7]{1,3}', body[i + 1:])
                out.append(chr(int(m.group(0), 8)))
                i += 1 + len(m.group(0))
            else:
                out.append(_ESCAPES[nxt])
                i += 2
    return ''.join(out).encode('latin-1')


def functions(text, header):
    """(name, body) of each function whose head matches the regex `header`
    (its first group is the name), the body from its opening brace to the
    matching closing one (strings skipped)."""
    found = []
    for m in re.finditer(header, text):
        start = text.index('{', m.end() - 1 if text[m.end() - 1] == '{' else m.end())
        depth, i = 0, start
        while True:
            c = text[i]
            if c in '"\'':
                j = i + 1
                while text[j] != c:
                    j += 2 if text[j] == '\\' else 1
                i = j
            elif c == '{':
                depth += 1
            elif c == '}':
                depth -= 1
                if depth == 0:
                    break
            i += 1
        found.append((m.group(1), text[start + 1:i]))
    return found


def perl_single_quoted(literal):
    """A Perl '...' literal's text: only \\\\ and \\' are escapes."""
    return re.sub(r"\\([\\'])", r'\1', literal[1:-1])


def read(path):
    with open(path, 'rb') as f:
        return f.read().decode('utf-8')
