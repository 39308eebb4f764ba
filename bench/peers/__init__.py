"""The parts of compare_peers.py, one job each: what the rows read
(inputs.py) and the compressed copies of the large index (copies.py), the
pure-Python baselines (baselines.py), the rows (rows.py), checking and timing
them (timing.py), the table of one index (table.py), memory measured in a
child process (memory.py) and the charts (charts.py).

The helpers of the test suite (apt's lists, the corpus, the oracles) live in
tests/python; importing the package puts them on the path."""
import os
import sys

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(BENCH, '..', 'tests', 'python'))
