"""apt's package lists on this machine, as apt itself names them, for the
cross-check with python3-apt and for the benchmarks (which import this file
from here). Python 2.7 and 3."""
import os
import subprocess

APT_HELPER = '/usr/lib/apt/apt-helper'


def plain_environment():
    """The environment without a preloaded library: apt's tools are not built
    for the sanitizer runtime the tests may preload."""
    return dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD')


def package_lists():
    """The Packages lists apt has downloaded, in the form apt stores them
    (compressed, e.g. .lz4); empty where apt has none or is not installed."""
    try:
        output = subprocess.check_output(
            ['apt-get', 'indextargets', '--format', '$(FILENAME)', 'Created-By: Packages'],
            env=plain_environment())
    except (OSError, subprocess.CalledProcessError):
        return []
    # The native str of each interpreter, as the Parser takes file names on 2.7.
    text = output.decode() if str is not bytes else output
    return [line for line in text.splitlines() if os.path.exists(line)]


def main_packages_list():
    """The largest of them (a release's main component), or None."""
    lists = package_lists()
    return max(lists, key=os.path.getsize) if lists else None


def decompress(stored, out_path):
    """Writes the plain content of the stored list `stored` to `out_path`,
    decompressed by apt."""
    with open(out_path, 'wb') as out:
        subprocess.check_call([APT_HELPER, 'cat-file', stored], stdout=out,
                              env=plain_environment())
