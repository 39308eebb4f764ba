"""The installability case files (tests/cases/install/*.json, one per rule):
each case's lists written to files, and the reasons of a check as the case
files write them. Shared by test_install.py (the module) and
test_install_dose.py (dose-distcheck). Python 2.7 and 3."""
import os
import re

import cases

RULES_DIR = os.path.join(cases.CASES_DIR, 'install')


def rules():
    return sorted(name[:-len('.json')] for name in os.listdir(RULES_DIR) if name.endswith('.json'))


def every_case():
    """(rule, case) for every case of every rule file; the stanzas as bytes."""
    out = []
    for rule in rules():
        for case in cases.load(os.path.join('install', rule)):
            out.append((rule, case))
    return out


def write_lists(case, folder):
    """The case's lists as files in `folder`: (foreground paths, background paths)."""
    fg, bg = [], []
    for i, lst in enumerate(case['input']['lists']):
        path = os.path.join(folder, '%s_%d' % (case['name'], i))
        with open(path, 'wb') as f:
            f.write(b''.join(stanza + b'\n\n' for stanza in lst['stanzas']))
        (fg if lst['foreground'] else bg).append(path)
    return fg, bg


def text(value):
    return value.decode('latin-1') if isinstance(value, bytes) else value


def identity(triple):
    return ' '.join(text(part) for part in triple)


def reason_key(reason):
    """'missing a 1 amd64: b (>= 2)' or 'conflict a 1 amd64 / b 1 amd64'
    (the two sorted), of a reason dict of check_installability."""
    if reason['kind'] == 'missing':
        return 'missing %s: %s' % (identity(reason['chain'][-1]['package']), text(reason['depends']))
    a, b = sorted(identity(p) for p in reason['packages'])
    return 'conflict %s / %s' % (a, b)


def expected(case):
    return dict((key, sorted(reasons)) for key, reasons in case['broken'].items())


def relation_names(relation):
    """The names of a relation's alternatives, without qualifiers."""
    return [re.split(r'[: (]', alt.strip())[0] for alt in relation.split('|')]
