"""Writes the input of every case in a case file to its own file in a seed
directory, named after the case, replacing what the directory held.
    seeds_from_cases.py CASE_FILE SEED_DIR
"""
import io
import json
import os
import shutil
import sys


def main(case_file, seed_dir):
    with io.open(case_file, 'r', encoding='utf-8') as f:
        table = json.load(f)
    if os.path.isdir(seed_dir):
        shutil.rmtree(seed_dir)
    os.makedirs(seed_dir)
    for case in table:
        with open(os.path.join(seed_dir, case['name']), 'wb') as out:
            out.write(case['input'].encode('latin-1'))


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
