"""apt's own tests (test/libapt of its source package): the tag files of
tagfile_test.cc with what each step, Exists, FindS, FindULL and Count
expect; the version pairs of compareversion_test.cc; the relation string of
parsedepends_test.cc, alternative by alternative as its ParseDepends calls
expect them; and the clear-signed files of
openmaybeclearsignedfile_test.cc."""
import os
import re

import dralvo
from peer_suites import Case, outcome
from peer_suites.arch_match import applies
from peer_suites.source_text import C_STRINGS, c_strings, functions, read, strip_c_comments

TEST_HEAD = r'TEST\(\s*\w+\s*,\s*(\w+)\s*\)\s*\{'


def cases(source):
    folder = os.path.join(source, 'test', 'libapt')
    out = []
    out += tag_file_cases(strip_c_comments(read(os.path.join(folder, 'tagfile_test.cc'))))
    out += version_cases(strip_c_comments(read(os.path.join(folder, 'compareversion_test.cc'))))
    out += relation_cases(strip_c_comments(read(os.path.join(folder, 'parsedepends_test.cc'))))
    out += clear_signed_cases(strip_c_comments(read(os.path.join(
        folder, 'openmaybeclearsignedfile_test.cc'))))
    return out


def statements(body):
    """The statements of a function body, split at semicolons and braces
    outside parentheses and strings."""
    out, depth, start, i = [], 0, 0, 0
    while i < len(body):
        c = body[i]
        if c == '"':
            i = re.match(r'"(?:[^"\\]|\\.)*"', body[i:]).end() + i
            continue
        if c == '(':
            depth += 1
        elif c == ')':
            depth -= 1
        elif c in ';{}' and depth == 0:
            out.append(body[start:i].strip())
            start = i + 1
        i += 1
    return [s for s in out if s]


def lookup(stanza, name):
    """apt's FindS: the field of that name ignoring case, or ''."""
    for key, value in stanza.items():
        if key.lower() == name.lower():
            return value
    return None


def tag_file_cases(text):
    out = []
    for test, body in functions(text, TEST_HEAD):
        if 'stringstream' in body:
            continue   # content made by a loop, not written in the test
        content, stanzas, section, number = None, None, {}, 0
        for statement in statements(body):
            m = re.match(r'openTemporaryFile\("[^"]*",\s*fd(?:,\s*(%s))?\)$' % C_STRINGS, statement)
            if m:
                content = c_strings(m.group(1)) if m.group(1) else b''
                if stanzas is not None:   # the tag file reads the descriptor opened again
                    stanzas = iter(list(dralvo.Parser.from_buffer(content, text=True)))
                continue
            m = re.match(r'std::string content\s*=\s*(%s)$' % C_STRINGS, statement)
            if m:
                content = c_strings(m.group(1))
                continue
            if statement.startswith('pkgTagFile tfile('):
                stanzas = iter(list(dralvo.Parser.from_buffer(content, text=True)))
                continue
            m = re.match(r'(?:EXPECT|ASSERT)_(?:TRUE|FALSE)\(section\.Scan\((.*)\)\)$', statement)
            if m:
                scanned = content if m.group(1).startswith('content.c_str()') else c_strings(
                    re.match(C_STRINGS, m.group(1)).group(0))
                section = next(iter(dralvo.Parser.from_buffer(scanned, text=True)), {})
                continue
            m = re.match(r'(?:EXPECT|ASSERT)_(TRUE|FALSE)\(tfile\.Step\(section\)\)$', statement)
            if m:
                got = next(stanzas, None)
                section = got or {}
                check = step_check(m.group(1) == 'TRUE', got is not None)
            else:
                check = section_check(statement, section)
            if check:
                number += 1
                out.append(Case('apt', 'tagfile_test.cc:%s:%d' % (test, number), check))
    return out


def step_check(expected, got):
    return lambda: None if expected == got else 'a step gives %s' % ('a stanza' if got else 'none')


def section_check(statement, section):
    """The check of one expectation about the section (a stanza's dict), or
    None for a statement that is none of Exists, FindS, FindULL, Count."""
    m = re.match(r'EXPECT_(TRUE|FALSE)\(section\.Exists\((%s)\)\)$' % C_STRINGS, statement)
    if m:
        name, expected = c_strings(m.group(2)).decode(), m.group(1) == 'TRUE'
        return lambda: (None if (lookup(section, name) is not None) == expected else
                        'Exists(%r) is %s in %r' % (name, not expected, section))
    m = re.match(r'EXPECT_EQ\((%s),\s*section\.FindS\((%s)\)\)$' % (C_STRINGS, C_STRINGS), statement)
    if m:
        value, name = c_strings(m.group(1)).decode(), c_strings(m.group(2)).decode()
        return lambda: (None if (lookup(section, name) or '') == value else
                        'FindS(%r) is %r' % (name, lookup(section, name)))
    m = re.match(r'EXPECT_EQ\((\d+)u,\s*section\.Count\(\)\)$', statement)
    if m:
        count = int(m.group(1))
        return lambda: None if len(section) == count else 'Count() is %d: %r' % (len(section), section)
    m = re.match(r'EXPECT_EQ\((\d+)u,\s*section\.FindULL\((%s)\)\)$' % C_STRINGS, statement)
    if m:
        number, name = int(m.group(1)), c_strings(m.group(2)).decode()
        return lambda: (None if int(lookup(section, name) or 0) == number else
                        'FindULL(%r) is %r' % (name, lookup(section, name)))
    return None


APT_RELATIONS = {'LESS': -1, 'EQUAL': 0, 'GREATER': 1}


def version_cases(text):
    out = []
    for test, body in functions(text, TEST_HEAD):
        pattern = r'EXPECT_VERSION\(\s*(%s),\s*(\w+),\s*(%s)\)' % (C_STRINGS, C_STRINGS)
        for n, m in enumerate(re.finditer(pattern, body)):
            a, b = c_strings(m.group(1)), c_strings(m.group(3))
            expected = APT_RELATIONS[m.group(2)]
            out.append(Case('apt', 'compareversion_test.cc:%s:%d' % (test, n + 1),
                            (lambda a, b, e: lambda: compare_as(a, b, e))(a, b, expected)))
    return out


def compare_as(a, b, expected):
    got = outcome(lambda: sign(dralvo.version_compare(a, b)))
    return None if got == repr(expected) else '%r vs %r: %s' % (a, b, got)


def sign(x):
    return (x > 0) - (x < 0)


APT_OPS = {'GreaterEq': '>=', 'LessEq': '<=', 'Greater': '>>', 'Less': '<<', 'Equals': '=', 'NoOp': ''}


def relation_cases(text):
    """parseDependency's expectations with multi-arch kept, architecture
    and restriction lists read, on amd64 with the profile stage1 (the
    run of its Everything test that does all)."""
    (_, body), = [f for f in functions(text, r'static void (parseDependency)\([^)]*\)\s*\{')]
    value = c_strings(re.search(r'const char\* Depends =\s*(%s);' % C_STRINGS, body).group(1)).decode()
    flags = {'StripMultiArch': False, 'ParseArchFlags': True, 'ParseRestrictionsList': True}
    # Keep the branches that run with these flags.
    def choose(m):
        taken = flags[m.group(1)]
        return m.group(2) if taken else (m.group(3) or '')
    body = re.sub(r'if \((\w+) == true\)\s*\{(.*?)\}\s*(?:else\s*\{(.*?)\})?', choose, body, flags=re.S)
    body = re.sub(r'if \((\w+) == true\)\s*([^;]*;)\s*else\s*([^;]*;)',
                  lambda m: m.group(2) if flags[m.group(1)] else m.group(3), body)
    expected, alternative = [], None
    for statement in statements(body):
        if 'debListParser::ParseDepends(' in statement and 'EXPECT' not in statement:
            alternative = {'name': None, 'version': '', 'op': '', 'or': False}
            expected.append(alternative)
        m = re.match(r'EXPECT_EQ\((%s),\s*(Package|Version)\)$' % C_STRINGS, statement)
        if m:
            alternative['name' if m.group(2) == 'Package' else 'version'] = c_strings(m.group(1)).decode()
        m = re.match(r'EXPECT_EQ\(Null \| pkgCache::Dep::(\w+)(?: \| pkgCache::Dep::(Or))?,\s*Op\)$',
                     statement)
        if m:
            alternative['op'] = '' if m.group(1) == 'Or' else APT_OPS[m.group(1)]
            alternative['or'] = bool(m.group(2)) or m.group(1) == 'Or'
    ours = outcome(lambda: dralvo.parse_relations(value))
    try:
        alternatives = [(alt, i + 1 < len(group)) for group in dralvo.parse_relations(value)
                        for i, alt in enumerate(group)]
    except ValueError:
        alternatives = []
    out = []
    for n, want in enumerate(expected):
        def check(n=n, want=want):
            if n >= len(alternatives):
                return 'no alternative %d: %s' % (n + 1, ours)
            alt, followed = alternatives[n]
            if not applies(alt, 'amd64', ('stage1',)):
                got = {'name': '', 'version': '', 'op': '', 'or': False}
            else:
                got = {'name': alt.name + (':' + alt.archqual if alt.archqual else ''),
                       'version': alt.version, 'op': alt.op, 'or': followed}
            if want['name'] == '':   # apt checks only that nothing is given
                got = dict(want, name=got['name'])
            return None if got == want else 'expected %r, got %r' % (want, got)
        out.append(Case('apt', 'parsedepends_test.cc:parseDependency:%d' % (n + 1), check))
    return out


def clear_signed_cases(text):
    out = []
    for test, body in functions(text, TEST_HEAD):
        m = re.search(r'createTemporaryFile\("[^"]*",\s*(%s)\)' % C_STRINGS, body)
        if not m:
            continue
        content = c_strings(m.group(1))
        if 'EXPECT_SUCCESSFUL_PARSE' in body:
            expected = 'Test'
        elif 'EXPECT_FAILED_PARSE' in body:
            expected = None
        else:
            # GarbageHeader: read as an unsigned file whose first line is the header.
            first = re.search(r'EXPECT_STREQ\(buffer,\s*(%s)\)' % C_STRINGS, body)
            expected = c_strings(first.group(1)).decode().rstrip('\n')

        def check(content=content, expected=expected):
            try:
                text = dralvo.Parser.from_buffer(content).content.tobytes().decode()
            except dralvo.ParseError as e:
                return None if expected is None else 'refused: %s' % e
            if expected is None:
                return 'read as %r' % text
            first_line = text.split('\n')[0]
            return None if first_line == expected else 'first line %r' % first_line
        out.append(Case('apt', 'openmaybeclearsignedfile_test.cc:%s' % test, check))
    return out
