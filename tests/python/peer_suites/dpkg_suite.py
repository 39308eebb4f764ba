"""dpkg's own tests: the version table and validity checks of
scripts/t/Dpkg_Version.t and the parseversion calls of
lib/dpkg/t/t-version.c; the relation strings of scripts/t/Dpkg_Deps.t,
taken or refused, and their output where it is the parse itself or its
reduction to an architecture or build profiles; the .dsc files and the
debian/control of scripts/t/Dpkg_Control.t."""
import os
import re

import dralvo
from peer_suites import Case, outcome
from peer_suites.arch_match import applies
from peer_suites.source_text import C_STRINGS, c_strings, perl_single_quoted, read, strip_c_comments

PERL_STRING = r"'(?:[^'\\]|\\.)*'"


def cases(source):
    scripts = os.path.join(source, 'scripts', 't')
    return (version_table_cases(read(os.path.join(scripts, 'Dpkg_Version.t')))
            + parseversion_cases(strip_c_comments(read(os.path.join(source, 'lib', 'dpkg', 't',
                                                                      't-version.c'))))
            + relation_cases(read(os.path.join(scripts, 'Dpkg_Deps.t')))
            + control_cases(scripts))


def sign(x):
    return (x > 0) - (x < 0)


def valid(version):
    try:
        dralvo.version_compare(version, version)
        return True
    except ValueError:
        return False


def validity_case(name, version, expected):
    return Case('dpkg', name, lambda: None if valid(version) == expected else
                '%r is %s' % (version, 'taken' if not expected else outcome(
                    lambda: dralvo.version_compare(version, version))))


def version_table_cases(text):
    out = []
    table = text.split('__DATA__', 1)[1]
    for line in (l for l in table.splitlines() if l.strip()):
        a, b, result = line.split()
        def check(a=a, b=b, expected=int(result)):
            got = outcome(lambda: sign(dralvo.version_compare(a, b)))
            return None if got == repr(expected) else '%s vs %s: %s' % (a, b, got)
        out.append(Case('dpkg', 'Dpkg_Version.t:DATA:%s %s' % (a, b), check))
    versions = {}
    for line in text.split('__DATA__')[0].splitlines():
        m = re.search(r"\$(\w+) = Dpkg::Version->new\((%s)\)" % PERL_STRING, line)
        if m:
            versions[m.group(1)] = perl_single_quoted(m.group(2))
        m = re.search(r'ok\((!?)\$(\w+)->is_valid\(\)', line)
        if m:
            out.append(validity_case('Dpkg_Version.t:%r' % versions[m.group(2)], versions[m.group(2)],
                                     not m.group(1)))
    return out


def parseversion_cases(text):
    """Each parseversion() of a literal, taken or refused as test_pass and
    test_fail say; and the loops that put each bad byte into a version."""
    out = []
    for m in re.finditer(r'test_(pass|fail)\(parseversion\(&a, (%s), [^)]*\) (==|!=) 0\)' % C_STRINGS, text):
        taken = (m.group(1) == 'pass') == (m.group(3) == '==')
        version = c_strings(m.group(2))
        out.append(validity_case('t-version.c:parseversion:%r' % version.decode(), version, taken))
    for m in re.finditer(r'verstr = test_alloc\(strdup\((%s)\)\);\s*for \(p = (%s); \*p; p\+\+\) \{\s*'
                         r'verstr\[(\d+)\] = \*p;' % (C_STRINGS, C_STRINGS), text):
        template, at = bytearray(c_strings(m.group(1))), int(m.group(3))
        for byte in bytearray(c_strings(m.group(2))):
            version = template[:]
            version[at] = byte
            out.append(validity_case('t-version.c:parseversion:%r' % bytes(version).decode(),
                                     bytes(version), False))
    return out


def perl_value(expression, fields):
    """A Perl string expression of quoted literals joined by '.', or a
    variable of `fields`."""
    expression = expression.strip()
    if expression.startswith('$'):
        return fields.get(expression[1:])
    parts = re.findall(r"%s|\"(?:[^\"\\]|\\.)*\"" % PERL_STRING, expression)
    if not parts or re.sub(r"%s|\"(?:[^\"\\]|\\.)*\"|\s|\." % PERL_STRING, '', expression):
        return None
    return ''.join(perl_single_quoted(p) if p[0] == "'" else
                   p[1:-1].replace('\\n', '\n').replace('\\t', '\t') for p in parts)


def render(groups):
    """A relation value as Dpkg::Deps outputs it."""
    def alt(a):
        text = a.name + (':' + a.archqual if a.archqual else '')
        text += ' (%s %s)' % (a.op, a.version) if a.op else ''
        text += ' [%s]' % ' '.join(a.arches) if a.arches else ''
        text += ''.join(' <%s>' % ' '.join(g) for g in a.profiles)
        return text
    return ', '.join(' | '.join(alt(a) for a in group) for group in groups)


class Reduced(object):
    """A relation without its architecture and profile lists, where a
    reduction has read them."""

    def __init__(self, alt, arches, profiles):
        self.name, self.archqual, self.op, self.version = alt.name, alt.archqual, alt.op, alt.version
        self.arches = () if arches else alt.arches
        self.profiles = () if profiles else alt.profiles


def reduce(groups, arch=None, profiles=None):
    out = []
    for group in groups:
        kept = [Reduced(a, arch is not None, profiles is not None) for a in group
                if applies(a, arch, profiles)]
        if kept:
            out.append(kept)
    return out


def perl_statements(text):
    """The statements of a Perl test, whole-line comments left out."""
    text = re.sub(r'(?m)^\s*#.*$', '', text)
    return [s.strip() for s in re.split(r';\s*\n', text)]


def relation_cases(text):
    fields, out = {}, []
    statements = perl_statements(text)
    seen = {}     # parses of each variable so far, to name its cases

    def occurrence(variable):
        return variable if seen[variable] == 1 else '%s#%d' % (variable, seen[variable])
    parsed = {}   # variable: (value, reduction so far, output still the parse's)
    for n, statement in enumerate(statements):
        m = re.match(r'my \$(field_\w+) = (.*)$', statement, re.S)
        if m:
            fields[m.group(1)] = perl_value(m.group(2), fields)
            continue
        m = re.match(r'(?:my )?\$(dep_\w+) = deps_parse\((.*?)(?:,\s*(\w+ =>.*))?\)$', statement, re.S)
        if m:
            value = perl_value(m.group(2), fields)
            options = m.group(3) or ''
            if value is None:
                continue
            arch = re.search(r"host_arch => '([^']+)'", options)
            profiles = re.search(r'build_profiles => \[([^\]]*)\]', options)
            reduction = {'arch': arch.group(1) if arch and 'reduce_arch' in options else None,
                         'profiles': tuple(re.findall(PERL_STRING[:-1] + "'", profiles.group(1)))
                         if profiles and 'reduce_' in options else None}
            if reduction['profiles'] is not None:
                reduction['profiles'] = tuple(p[1:-1] for p in reduction['profiles'])
            following = statements[n + 1] if n + 1 < len(statements) else ''
            refused = re.search(r'is\(\$%s, undef' % m.group(1), following)
            parsed[m.group(1)] = [value, reduction, True]
            seen[m.group(1)] = seen.get(m.group(1), 0) + 1
            out.append(Case('dpkg', 'Dpkg_Deps.t:%s' % occurrence(m.group(1)),
                            (lambda v, r: lambda: taken_as(v, not r))(value, bool(refused))))
            continue
        m = re.match(r'\$(dep_\w+)->reduce_profiles\(\[([^\]]*)\]\)$', statement)
        if m and m.group(1) in parsed:
            parsed[m.group(1)][1]['profiles'] = tuple(p[1:-1] for p in re.findall(PERL_STRING, m.group(2)))
            continue
        m = re.match(r'\$(dep_\w+)->\w+\(', statement)
        if m and m.group(1) in parsed:
            parsed[m.group(1)][2] = False   # sorted, simplified...: output no longer the parse's
            continue
        m = re.match(r'is\(\$(dep_\w+)->output\(\),\s*(%s)' % PERL_STRING, statement)
        if m and m.group(1) in parsed and parsed[m.group(1)][2]:
            value, reduction = parsed[m.group(1)][0], dict(parsed[m.group(1)][1])
            expected = perl_single_quoted(m.group(2))
            def check(value=value, reduction=reduction, expected=expected):
                try:
                    groups = dralvo.parse_relations(value)
                except ValueError as e:
                    return 'refused: %s' % e
                if reduction['arch'] is not None or reduction['profiles'] is not None:
                    groups = reduce(groups, reduction['arch'], reduction['profiles'])
                got = render(groups)
                return None if got == expected else 'output %r' % got
            out.append(Case('dpkg', 'Dpkg_Deps.t:%s->output' % occurrence(m.group(1)), check))
    return out


def taken_as(value, expected):
    got = outcome(lambda: dralvo.parse_relations(value))
    return None if got.startswith('[') == expected else '%r: %s' % (value, got)


def control_cases(folder):
    text = read(os.path.join(folder, 'Dpkg_Control.t'))
    data = os.path.join(folder, 'Dpkg_Control')
    out, current = [], None
    for n, statement in enumerate(perl_statements(text)):
        m = re.match(r'\$dsc = parse_dsc\("\$datadir/([\w.-]+)"\)$', statement)
        if m:
            current = os.path.join(data, m.group(1))
            continue
        m = re.match(r'(is\(\$dsc, undef|ok\(defined \$dsc|is\(\$dsc->\{(\w+)\},\s*(%s))' % PERL_STRING,
                     statement)
        if m and current:
            expected = None if m.group(1).startswith('is($dsc, undef') else (
                {} if m.group(1).startswith('ok(') else {m.group(2): perl_single_quoted(m.group(3))})
            what = 'undef' if expected is None else 'defined' if not expected else list(expected)[0]
            out.append(Case('dpkg', 'Dpkg_Control.t:%s:%s' % (os.path.basename(current), what),
                            (lambda p, e: lambda: dsc_as(p, e))(current, expected)))
    stanzas = list(dralvo.open(os.path.join(data, 'control-1').encode(), text=True))
    where = {}
    for n, statement in enumerate(perl_statements(text)):
        if re.match(r'my \$src = \$c->get_source\(\)$', statement):
            where['src'] = 0
        m = re.match(r"(?:my )?\$pkg = \$c->get_pkg_by_(idx\((\d+)\)|name\('([^']+)'\))$", statement)
        if m:
            where['pkg'] = int(m.group(2)) if m.group(2) else next(
                i for i, s in enumerate(stanzas) if s.get('Package') == m.group(3))
        m = re.match(r"is\(\$(src|pkg)->\{'?([\w-]+)'?\},\s*(%s)" % PERL_STRING, statement, re.S)
        if m:
            index = where[m.group(1)]
            stanza, name, expected = stanzas[index], m.group(2), perl_single_quoted(m.group(3))
            def check(stanza=stanza, name=name, expected=expected):
                got = next((v for k, v in stanza.items() if k.lower() == name.lower()), None)
                return None if got == expected else '%s is %r' % (name, got)
            out.append(Case('dpkg', 'Dpkg_Control.t:control-1:stanza %d %s' % (index + 1, name), check))
    return out


def dsc_as(path, expected):
    try:
        stanzas = list(dralvo.open(path.encode(), text=True))
    except dralvo.ParseError as e:
        return None if expected is None else 'refused: %s' % e
    if expected is None:
        return 'read as %r' % stanzas
    for name, value in expected.items():
        if stanzas[0].get(name) != value:
            return '%s is %r' % (name, stanzas[0].get(name))
    return None
