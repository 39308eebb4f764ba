"""Case files: the tables of inputs and expected results under tests/cases/,
shared by this suite, the C++ tests and the fuzzers' seed corpus.

A case file is a JSON array of objects, each with a "name" ([A-Za-z0-9_],
unique in its file) and an "input", plus the expected-result keys of its
table. Byte strings are JSON strings whose code points are all <= U+00FF, one
byte each (latin-1). Reading is strict, as in tests/cpp/case_file.cpp: no
floats, no NaN, no duplicate keys, so a typo fails loudly instead of dropping
a case.
"""
import io
import json
import os
import re

CASES_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'cases')

_NAME = re.compile(r'[A-Za-z0-9_]+\Z')


def as_bytes(text):
    """A case file's byte string as bytes (str on Python 2); refuses code
    points above U+00FF."""
    try:
        return text.encode('latin-1')
    except UnicodeEncodeError:
        raise ValueError('code point above U+00FF in a byte string: %r' % (text,))


def _unique_members(pairs):
    keys = [key for key, _ in pairs]
    for key in keys:
        if keys.count(key) > 1:
            raise ValueError('duplicate key %r' % (key,))
    return dict(pairs)


def _refuse(what):
    raise ValueError('only integers are read, not %r' % (what,))


def _to_bytes(value):
    if isinstance(value, list):
        return [_to_bytes(item) for item in value]
    if isinstance(value, dict):
        return dict((key, _to_bytes(item)) for key, item in value.items())
    if isinstance(value, type(u'')):
        return as_bytes(value)
    return value


def _native(value):
    """Other text as the interpreter's str (ASCII on Python 2), so it compares
    with str(exception) and names alike."""
    if isinstance(value, dict):
        return dict((str(key), _native(item)) for key, item in value.items())
    if isinstance(value, list):
        return [_native(item) for item in value]
    if isinstance(value, type(u'')) and not isinstance(value, str):
        return value.encode('ascii')
    return value


def load(behaviour, byte_keys=('input',)):
    """The cases of tests/cases/<behaviour>.json as dicts, in file order.
    Every string inside the keys named in `byte_keys` becomes bytes (lists and
    objects under them too); all other text stays str."""
    path = os.path.join(CASES_DIR, behaviour + '.json')
    with io.open(path, 'r', encoding='utf-8') as f:
        table = json.load(f, object_pairs_hook=_unique_members,
                          parse_float=_refuse, parse_constant=_refuse)
    if not isinstance(table, list):
        raise ValueError('%s: not a JSON array' % path)
    seen = set()
    cases = []
    for case in table:
        name = case['name']
        if not _NAME.match(name) or name in seen:
            raise ValueError('%s: case name %r is not unique [A-Za-z0-9_]+' % (path, name))
        seen.add(name)
        cases.append(dict((str(key), _to_bytes(value) if key in byte_keys else _native(value))
                          for key, value in case.items()))
    return cases


def check_each(test, table, check):
    """Calls check(case) for every case of `table`. A failure names its case:
    in a subTest where the interpreter has them (so every failing case shows),
    else in the message of the first one."""
    for case in table:
        if hasattr(test, 'subTest'):
            with test.subTest(case=case['name']):
                check(case)
            continue
        try:
            check(case)
        except AssertionError as e:
            raise AssertionError('case %s: %s' % (case['name'], e))
