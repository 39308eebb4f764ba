"""One bar chart per job over the large index, and one of the compressed
copies (matplotlib): the charts of docs/performance.md."""
import os
import sys
import time

from .copies import COMPRESSED
from .inputs import DEPENDS, RDEPENDS, RELATIONS, STANZAS, TARGET, VERSIONS
from .rows import APT_LAZY, FLOOR_ROW

# (input, file name, title): one chart per job.
CHARTS = [
    (STANZAS, 'reading', 'A dict per stanza'),
    (RDEPENDS, 'rdepends', 'A real job: the packages that depend on %s' % TARGET.decode()),
    (DEPENDS, 'depends', 'The package names of every Depends value'),
    (RELATIONS, 'relations', 'Every relation field, parsed'),
    (VERSIONS, 'versions', 'Pairs of versions compared'),
]
DRALVO_COLOUR, FLOOR_COLOUR, PEER_COLOUR = '#1f6fb4', '#a0a0a0', '#e8882a'


def colour(name):
    if name.startswith('dralvo'):
        return DRALVO_COLOUR
    return FLOOR_COLOUR if name == FLOOR_ROW else PEER_COLOUR


def milliseconds(value):
    return '%.0f ms' % value if value >= 100 else '%.3g ms' % value


def finish_chart(pyplot, figure, axes, path, title, note):
    axes.set_xlabel('milliseconds per pass, median (shorter is faster)')
    axes.set_title(title, fontsize=11, loc='left')
    figure.text(0.01, 0.01, note, fontsize=7, color='#555555')
    for side in ('top', 'right'):
        axes.spines[side].set_visible(False)
    figure.tight_layout(rect=(0, 0.04, 1, 1))
    figure.savefig(path, dpi=100)
    pyplot.close(figure)


def bar_chart(pyplot, path, title, note, bars):
    """A horizontal bar per (label, seconds, colour), the first on top, each
    labelled with its time and its ratio to the first."""
    figure, axes = pyplot.subplots(figsize=(9, 1.5 + 0.42 * len(bars)))
    ms = [seconds * 1e3 for _, seconds, _ in bars]
    axes.barh(range(len(bars)), ms, color=[c for _, _, c in bars], height=0.7)
    axes.set_yticks(range(len(bars)))
    axes.set_yticklabels([label for label, _, _ in bars])
    axes.invert_yaxis()
    axes.set_xlim(0, max(ms) * 1.3)
    for y, value in enumerate(ms):
        axes.text(value + max(ms) * 0.01, y, u' %s  (%.2f\u00d7)' % (milliseconds(value), value / ms[0]),
                  va='center', fontsize=8)
    finish_chart(pyplot, figure, axes, path, title, note)


def draw_charts(directory, results, label, rounds):
    """One chart per job of the rows over the large index, and one of the
    compressed copies: dralvo's time beside apt_pkg's lazy walk on each."""
    import matplotlib
    matplotlib.use('Agg')
    from matplotlib import pyplot
    if not os.path.isdir(directory):
        os.makedirs(directory)
    note = '%s; Python %s, %s, median of %d rounds, load average %.1f' % (
        label, sys.version.split()[0], time.strftime('%Y-%m-%d'), rounds, os.getloadavg()[0])
    suffix = ': rdepends %s' % TARGET.decode()
    drawn = []
    for input, name, title in CHARTS:
        bars = [(row.name[:-len(suffix)] if row.name.endswith(suffix) else row.name, m,
                 colour(row.name)) for row, m in results if row.input is input]
        if len(bars) > 1:
            bar_chart(pyplot, os.path.join(directory, name + '.png'), title, note, bars)
            drawn.append(name + '.png')
    bars = []
    for row, m in results:
        if row.input.tag:
            bars.append(('%s: %s' % (row.input.tag, 'dralvo' if row.name.startswith('dralvo')
                                     else 'apt_pkg'), m, colour(row.name)))
    bars.sort(key=lambda bar: [c[0] for c in COMPRESSED].index(bar[0].split(': ')[0]))
    if bars:
        figure_path = os.path.join(directory, 'compressed.png')
        compressed_chart(pyplot, figure_path, note, bars)
        drawn.append('compressed.png')
    return drawn


def compressed_chart(pyplot, path, note, bars):
    """dralvo's dicts and apt_pkg's lazy walk side by side for each copy."""
    tags = []
    for label, _, _ in bars:
        tag = label.split(': ')[0]
        if tag not in tags:
            tags.append(tag)
    figure, axes = pyplot.subplots(figsize=(9, 1.7 + 0.6 * len(tags)))
    height = 0.38
    top = max(m for _, m, _ in bars) * 1e3
    names = {'dralvo': 'dralvo.Parser: dict per stanza', 'apt_pkg': APT_LAZY}
    for label, m, c in bars:
        tag, who = label.split(': ')
        y = tags.index(tag) + (-height / 2 if who == 'dralvo' else height / 2)
        axes.barh(y, m * 1e3, height=height, color=c, label=names[who])
        axes.text(m * 1e3 + top * 0.01, y, ' ' + milliseconds(m * 1e3), va='center', fontsize=8)
    axes.set_yticks(range(len(tags)))
    axes.set_yticklabels(tags)
    axes.invert_yaxis()
    axes.set_xlim(0, top * 1.25)
    handles, labels = axes.get_legend_handles_labels()
    unique = dict(zip(labels, handles))
    axes.legend(list(unique.values()), list(unique.keys()), loc='best', fontsize=8)
    finish_chart(pyplot, figure, axes, path,
                 'Compressed copies of the index, decompression included', note)
