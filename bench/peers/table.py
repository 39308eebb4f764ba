"""Every row timed over one index: the table's lines, the compressed
copies' ratios to apt's lazy walk, and the summary line."""
import os

import dralvo

from .copies import BGZIP_OVER_PLAIN_TARGET, GZ_OVER_SLOWER_TARGET, LZ4_OVER_PLAIN_TARGET, RATIO_TARGETS
from .inputs import RDEPENDS, SEEKS, SOURCES, STANZAS
from .rows import APT_LAZY, DECODER_ROW, FLOOR_ROW, rows
from .timing import clock, median, time_rounds


def verdict(ratio, target):
    return '(target <= %.2f: %s)' % (target, 'holds' if ratio <= target else 'MISSES')


def cores_used(path, passes=3):
    """The processor time of dralvo passes over `path` over their wall time:
    the cores its threads kept busy."""
    import resource
    usage = resource.getrusage(resource.RUSAGE_SELF)
    started, cpu = clock(), usage.ru_utime + usage.ru_stime
    for _ in range(passes):
        for _ in dralvo.Parser(path):
            pass
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return (usage.ru_utime + usage.ru_stime - cpu) / (clock() - started)


def gzip_lines(table, base, prepared):
    """The gz copy's pass against the slower of the plain-file pass and the
    decoder alone over it; the bgzip copy's against the plain-file pass."""
    lines = []
    decoders = dict((row.name, median(row.times)) for row in table if row.times and
                    row.name.startswith(DECODER_ROW.split(',')[0]))
    for row in table:
        copy = getattr(row.input, 'decodes', None)
        if copy is None or copy not in base or STANZAS not in base or row.input not in base:
            continue
        alone = base[row.input]
        slower = max(base[STANZAS], alone)
        if row.name == DECODER_ROW % dralvo.gzip_inflate:
            ratio = base[copy] / slower
            lines.append('  %-24s %.2f  %s' % ('gz / max(plain, decoder)', ratio,
                                                verdict(ratio, GZ_OVER_SLOWER_TARGET)))
            lines.append('    gz pass %.4f s, plain pass %.4f s, the decoder alone %s'
                         % (base[copy], base[STANZAS],
                            ', '.join('%s %.4f s' % (name.split(', ')[1], m) for name, m in decoders.items())))
    for row in table:
        if row.input.tag == 'bgzip' and row.input in base and STANZAS in base and row.name != APT_LAZY:
            ratio = base[row.input] / base[STANZAS]
            lines.append('  %-24s %.2f  %s; cores used %.1f' % (
                'bgzip / plain', ratio, verdict(ratio, BGZIP_OVER_PLAIN_TARGET),
                cores_used(prepared[row.input][0])))
            break
    return lines


def describe(path):
    n = sum(1 for _ in dralvo.Parser(path))
    size = os.path.getsize(path)
    shown = '%.1f MB' % (size / 1e6) if size >= 1e5 else '%d bytes' % size
    return '%s (%s, %d stanzas)' % (os.path.basename(path), shown, n)


def bench_file(path, rounds, slow_rounds, sample_seconds, large=False):
    """Times every row over the index at `path`; gives the table's lines, the
    ratio lines of the compressed copies and those copies (label, path)."""
    table = rows(large)
    inputs = []
    for row in table:
        if row.input not in inputs:
            inputs.append(row.input)
    table.sort(key=lambda row: inputs.index(row.input))   # stable: dralvo's stays first
    prepared = {}
    for row in table:
        if row.input not in prepared:
            prepared[row.input] = row.input.prepare(SOURCES.path if row.input is SOURCES else path)
    time_rounds(table, rounds, slow_rounds,
                dict((i, given) for i, (given, _) in prepared.items()), sample_seconds)
    label = describe(path)
    base = {}
    floor = [median(row.times) for row in table if row.name == FLOOR_ROW]
    lines = []
    ratios = []
    copies = []
    results = []
    for row in table:
        if not row.times:
            continue   # a slow row with --slow-rounds 0
        m = median(row.times)
        results.append((row, m))
        base.setdefault(row.input, m)   # dralvo's row comes first of each input
        given = prepared[row.input][0]
        shown = row.input.label(given) if row.input.label else label
        to_floor = '%.2f' % (m / floor[0]) if floor and row.input is STANZAS else ''
        lines.append('| %s | %s | %d x %d | %.5f | %.0f | %.2f | %s |'
                     % (shown, row.name, len(row.times), row.passes, m,
                        prepared[row.input][1] / m / 1e6, m / base[row.input], to_floor))
        if row.input.tag and row.name == APT_LAZY:
            ratio = base[row.input] / m
            target = RATIO_TARGETS.get(row.input.tag)
            verdict = ('  (target <= %.2f: %s)' % (target, 'holds' if ratio <= target else 'MISSES')
                       if target else '')
            ratios.append('  %-24s %.2f%s' % (row.input.tag, ratio, verdict))
            copies.append((row.input.tag, given))
            if row.input.tag == 'lz4' and STANZAS in base:
                over = base[row.input] / base[STANZAS]
                ratios.append('  lz4 pass / plain pass    %.2f  (target <= %.2f: %s)'
                              % (over, LZ4_OVER_PLAIN_TARGET,
                                 'holds' if over <= LZ4_OVER_PLAIN_TARGET else 'MISSES'))
    ratios += gzip_lines(table, base, prepared)
    summary = []
    if floor:
        summary.append('dralvo / floor %.2f' % (base[STANZAS] / floor[0]))
    medians = dict(((row.input, row.name), median(row.times)) for row in table if row.times)
    for mine, theirs, what in [
            ((STANZAS, 'dralvo.open (lenient): dict per stanza'), (STANZAS, FLOOR_ROW), 'open / floor'),
            ((STANZAS, 'dralvo.open, text=True: dict per stanza'),
             (STANZAS, 'deb822 iter_paragraphs, use_apt_pkg=False'), 'text=True / deb822'),
            ((SOURCES, 'dralvo.open: dict per stanza'), (SOURCES, 'apt_pkg.TagFile: dict per section'),
             'Sources open / apt_pkg dicts'),
            ((SEEKS, 'dralvo.Parser + seek: one stanza each'),
             (SEEKS, 'apt_pkg.TagFile jump: one section each, dict'), 'Parser seek / apt_pkg jump'),
            ((SEEKS, 'dralvo.open + seek: one stanza each'),
             (SEEKS, 'apt_pkg.TagFile jump: one section each, dict'), 'open seek / apt_pkg jump')]:
        if mine in medians and theirs in medians:
            summary.append('%s %.3f' % (what, medians[mine] / medians[theirs]))
    for row in table:
        if row.input is RDEPENDS and row.times and not row.name.startswith('dralvo'):
            summary.append('real job dralvo / %s %.2f'
                           % (row.name.split(':')[0], base[RDEPENDS] / median(row.times)))
    summary = '%s: %s' % (label, '; '.join(summary)) if summary else None
    return lines, ratios, copies, summary, results
