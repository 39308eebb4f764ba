"""Checking every row against dralvo's before timing it, and the
interleaved rounds."""
import time

clock = getattr(time, 'perf_counter', time.time)


def check(row, reference, given):
    """Counts what `row` yields over `given`, comparing each item with what
    `reference` (dralvo's row) yields where the row says how; raises
    AssertionError on the first difference. Gives the count."""
    expected = iter(reference.run(given))
    total = 0
    for number, item in enumerate(row.run(given)):
        total += row.input.size(item)
        if row.same is not None:
            mine = next(expected, None)
            if mine is None or row.input.normal(row.same(item)) != row.input.normal(mine):
                raise AssertionError('%s and %s disagree on item %d'
                                     % (row.name, reference.name, number))
    return total


def one_pass(row, given):
    for _ in row.run(given):
        pass


def time_rounds(table, rounds, slow_rounds, given, sample_seconds):
    """A checking pass per row first, which also warms it up; then one timed
    pass, which fixes how many passes make a sample of about
    `sample_seconds`; then the interleaved rounds."""
    first = {}   # input -> (its first row, that row's count)
    for row in table:
        reference, count = first.get(row.input, (row, None))
        n = check(row, reference, given[row.input])
        first.setdefault(row.input, (row, n))
        if count is not None and n != count:
            raise AssertionError('%s yields %d %s, %s %d'
                                 % (row.name, n, row.input.unit, reference.name, count))
        started = clock()
        one_pass(row, given[row.input])
        row.passes = max(1, int(sample_seconds / max(clock() - started, 1e-6)))
    for r in range(rounds):
        for row in table:
            if row.slow and r >= slow_rounds:
                continue
            started = clock()
            for _ in range(row.passes):
                one_pass(row, given[row.input])
            row.times.append((clock() - started) / row.passes)


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2.0
