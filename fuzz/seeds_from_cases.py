"""Writes the input of every case in the case files to its own file in a seed
directory, named after the case, replacing what the directory held. An input
that is a list of byte strings is written joined by NUL bytes, the separator
of the fuzzers that take several strings.
    seeds_from_cases.py CASE_FILE... SEED_DIR
"""
import io
import json
import os
import shutil
import sys


def seed(value):
    if isinstance(value, list):
        return b'\0'.join(seed(item) for item in value)
    return value.encode('latin-1')


def main(case_files, seed_dir):
    if os.path.isdir(seed_dir):
        shutil.rmtree(seed_dir)
    os.makedirs(seed_dir)
    for case_file in case_files:
        with io.open(case_file, 'r', encoding='utf-8') as f:
            table = json.load(f)
        for case in table:
            with open(os.path.join(seed_dir, case['name']), 'wb') as out:
                out.write(seed(case['input']))


if __name__ == '__main__':
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1:-1], sys.argv[-1])
