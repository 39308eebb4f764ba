"""Where dralvo reads otherwise than a peer's own test expects, on purpose:
each difference with the peer's cases, and the words of docs/format.md
("The peers' own tests") that say it. A case that differs and is not here
is unexplained; one here that agrees means this table is out of date. Both
fail the run."""

# name: (the sentence's opening words in docs/format.md, [case keys])
DIFFERENCES = {
    'version white space': ('**White space at the ends of a version**', [
        "dpkg/t-version.c:parseversion:'  \\t0:0-1'",
        "dpkg/t-version.c:parseversion:'0:0-1\\t  '",
        "dpkg/t-version.c:parseversion:'\\t  0:0-1  \\t'",
        'apt/compareversion_test.cc:Strangeness:3']),
    'letter first': ('**A version that does not start with a digit**', [
        'python-debian/test_debian_support.py:TestVersion.test_comparisons:1']),
    'count of copies': ("**apt's `Count()`**", [
        'apt/tagfile_test.cc:SpacesEverywhere:21']),
    'other armour headers': ('**Armour headers other than `Hash`**', [
        'apt/openmaybeclearsignedfile_test.cc:SignedFileWithContentHeaders']),
    'garbage header': ('**Text after the dashes of the header line**', [
        'apt/openmaybeclearsignedfile_test.cc:GarbageHeader']),
    'unescaped dash': ('**A line starting with a dash in the signed text**', [
        'apt/openmaybeclearsignedfile_test.cc:StrangeDashMsgFile']),
    'after the signature': ('**Text after the signature blocks**', [
        'dpkg/Dpkg_Control.t:bogus-armor-spaces.dsc:defined',
        'dpkg/Dpkg_Control.t:bogus-armor-spaces.dsc:Source']),
    'armour in the signature': ('**An armour line inside a signature block**', [
        'dpkg/Dpkg_Control.t:bogus-armor-nested.dsc:defined',
        'dpkg/Dpkg_Control.t:bogus-armor-nested.dsc:Source']),
    'two messages': ('**Two signed messages in one input**', [
        'python-debian/test_deb822.py:TestDeb822.test_iter_paragraphs_with_gpg:1']),
    'empty groups': ('**Empty relation groups**', [
        'dpkg/Dpkg_Deps.t:dep_multiline',
        'dpkg/Dpkg_Deps.t:dep_empty2',
        'dpkg/Dpkg_Deps.t:dep_empty2->output']),
    'autopkgtest names': ('**`@` in a package name**', [
        'dpkg/Dpkg_Deps.t:dep_tests_pass']),
    'dpkg values': ("**dpkg's multi-line values**", [
        'dpkg/Dpkg_Control.t:control-1:stanza 1 long-field']),
    'white-space lines': ('**A line of white space between stanzas of Packages and Sources**', [
        'python-debian/test_deb822.py:TestDeb822.test_iter_paragraphs_with_extra_whitespace_no_apt_pkg:%d' % n
        for n in (2, 3, 4, 5, 9, 10, 11, 12, 16, 17, 18, 19)]),
    'no colon': ('**A line without a colon**', [
        'python-debian/test_deb822.py:TestDeb822.test_dont_assume_trailing_newline:2']),
    'first line trimmed': ("**The end of a multi-line value's first line**", [
        'python-debian/test_deb822.py:TestDeb822.test_policy_compliant_whitespace:6']),
}

KEPT = dict((key, name) for name, (_, keys) in DIFFERENCES.items() for key in keys)
