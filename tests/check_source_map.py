"""Checks the source map of docs/development.md against the files git tracks.

    check_source_map.py [CHECKOUT]

Every tracked source file (C++, Python, CMake) must have its line in the
map, and every file the map names must be there; each problem is printed
with the line to add or remove and where. Exits 0 when the map is whole,
1 when it is not, 77 (skipped) outside a git checkout.
"""
import os
import re
import subprocess
import sys

MAP_PAGE = os.path.join('docs', 'development.md')
MAP_TITLE = '## Source map'
SOURCE_ENDINGS = ('.cpp', '.c', '.h', '.hpp', '.py', '.pyi', '.cmake')
SOURCE_NAMES = ('CMakeLists.txt',)

# `- **`core/`** — ...` (a folder, its path ending in "/"), or `- **`setup.py`** — ...`
# (a file at the top); `  - `blank.h` — ...` (a file of the folder above).
ENTRY = re.compile(r'^- \*\*`([^`]+)`\*\*')
FILE_LINE = re.compile(r'^  - `([^`]+)`')


def is_source(path):
    return path.endswith(SOURCE_ENDINGS) or os.path.basename(path) in SOURCE_NAMES


def read_map(text):
    """The map's entries: (folders, {path: line number}) from the section's
    bullets, and the problems of its own form."""
    lines = text.split('\n')
    try:
        start = lines.index(MAP_TITLE)
    except ValueError:
        return set(), {}, ['%s has no section "%s"' % (MAP_PAGE, MAP_TITLE)]
    folders, named, problems = set(), {}, []
    folder = None
    for number, line in enumerate(lines[start + 1:], start + 2):
        if line.startswith('## '):
            break
        entry = ENTRY.match(line)
        if entry:
            path = entry.group(1)
            folder = path if path.endswith('/') else ''
            if folder:
                folders.add(folder)
            else:
                named.setdefault(path, []).append(number)
            continue
        file_line = FILE_LINE.match(line)
        if file_line:
            if folder is None or not folder:
                problems.append('%s:%d: `%s` stands under no folder\'s bullet'
                                % (MAP_PAGE, number, file_line.group(1)))
                continue
            named.setdefault(folder + file_line.group(1), []).append(number)
    for path, numbers in sorted(named.items()):
        if len(numbers) > 1:
            problems.append('%s:%s: the map names %s %d times: keep one line'
                            % (MAP_PAGE, ','.join(map(str, numbers)), path, len(numbers)))
    return folders, dict((path, numbers[0]) for path, numbers in named.items()), problems


def tracked_files(checkout):
    out = subprocess.check_output(['git', '-C', checkout, 'ls-files', '-z'])
    return [p for p in out.decode('utf-8', 'surrogateescape').split('\0') if p]


def missing_line(path, folders):
    folder, name = os.path.split(path)
    folder = folder + '/' if folder else ''
    if not folder:
        return ('%s is not in the source map (%s): add the bullet\n'
                '    - **`%s`** — what it is for\n  among the files at the top'
                % (path, MAP_PAGE, name))
    if folder in folders:
        return ('%s is not in the source map (%s): add the line\n'
                '      - `%s` — what it is for\n  under the bullet **`%s`**'
                % (path, MAP_PAGE, name, folder))
    return ('%s is not in the source map (%s), nor is its folder: add the bullet\n'
            '    - **`%s`** — what it holds\n  with the line\n      - `%s` — what it is for\n'
            '  under it' % (path, MAP_PAGE, folder, name))


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith('-')):
        sys.stderr.write(__doc__)
        return 2
    checkout = os.path.abspath(argv[1] if len(argv) == 2 else
                               os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    try:
        tracked = tracked_files(checkout)
    except (OSError, subprocess.CalledProcessError) as e:
        print('skipped: %s is not a git checkout git can read (%s)' % (checkout, e))
        return 77
    with open(os.path.join(checkout, MAP_PAGE), 'rb') as f:
        folders, named, problems = read_map(f.read().decode('utf-8'))
    present = set(tracked) | set(p for p in named if os.path.isfile(os.path.join(checkout, p)))
    present_folders = set(os.path.dirname(p) + '/' for p in tracked)
    for path in sorted(p for p in tracked if is_source(p) and p not in named):
        problems.append(missing_line(path, folders))
    for path, number in sorted(named.items()):
        if path not in present:
            problems.append('%s:%d: the source map names %s, which is not there: remove its line '
                            '(or correct the name)' % (MAP_PAGE, number, path))
    for folder in sorted(folders):
        if not any(f.startswith(folder) for f in present_folders):
            problems.append('the source map has a bullet for %s, which holds no tracked file: '
                            'remove it' % folder)
    for problem in problems:
        print(problem)
    sources = sum(1 for p in tracked if is_source(p))
    print('source map: %d files named, %d tracked sources, %d problems'
          % (len(named), sources, len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
