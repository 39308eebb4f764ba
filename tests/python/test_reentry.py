"""Python code that runs inside a call on a parser: finalizers and weakref
callbacks started by a collection, a second thread while one of them sleeps,
path objects and filenames that refer back to their parser, copies. Every
case runs in a child process, so a crash is a failed case with its signal."""
import copy
import gc
import mmap
import os
import pickle
import sys
import threading
import time
import unittest
import weakref

import dralvo
from fixtures import PY3, TempFiles, in_child

PAGE = mmap.PAGESIZE
# From 3.12 the collector runs only between bytecodes, once the call that
# allocated has returned: no finalizer can start inside a step there.
COLLECTS_INSIDE_CALLS = sys.version_info < (3, 12)
needs_collection_inside_calls = unittest.skipUnless(
    COLLECTS_INSIDE_CALLS, 'Python 3.12 and later collect only between bytecodes')
BUSY = 'Parser is busy: a step, initialisation or close of it is already running'


class Node(object):
    pass


class NextCollection(object):
    """Runs `action` from a weakref callback at the next collection, which
    the next allocation of a tracked object after arm() starts."""

    def __init__(self, action):
        self.action = action
        self.outcome = []
        self.thresholds = gc.get_threshold()

    def callback(self, ref):
        try:
            self.outcome.append(self.action())
        except Exception as e:
            self.outcome.append('%s: %s' % (type(e).__name__, e))

    def arm(self):
        gc.collect()   # first: what it frees would refill the free lists
        # A few hundred live dicts empty the interpreter's free list of dicts,
        # so the call under test must really allocate, and that collects.
        self.keep = [{} for _ in range(400)]
        cycle = Node()
        cycle.self = cycle
        self.ref = weakref.ref(cycle, self.callback)   # lives until the collection
        del cycle
        gc.set_threshold(1)   # last: nothing may allocate between here and the call

    def disarm(self):
        gc.set_threshold(*self.thresholds)
        return self.outcome


def stanza_file(tmp, content):
    return tmp.as_filename(tmp.write(content))


def one_page_stanza():
    head = b'A: '
    return head + b'x' * (PAGE - len(head) - 2) + b'\n\n'


def next_line_of_maps_after(path):
    """The /proc/self/maps line that follows the mapping of `path`, and
    whether it starts where that mapping ends."""
    with open('/proc/self/maps') as maps:
        lines = maps.read().splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith(path) and i + 1 < len(lines):
            end = line.split()[0].split('-')[1]
            following = lines[i + 1]
            return following, following.split()[0].split('-')[0] == end
    return None, False


class Reentry(TempFiles):
    """(what the outer call returned, what the nested call got)."""

    def outer_and_nested(self, outer, nested):
        """Runs outer(collection) in a child, where `outer` arms the collection
        right before its call; gives (its result, what `nested` got)."""
        def run():
            collection = NextCollection(nested)
            try:
                result = outer(collection)
            except Exception as e:
                result = '%s: %s' % (type(e).__name__, e)
            return result, collection.disarm()
        return in_child(run)

    @needs_collection_inside_calls
    def test_calls_from_a_finalizer_inside_next_are_refused(self):
        first = b'Package: a\n\nPackage: b\n\n'
        other = stanza_file(self, b'Package: other\n\n')
        cases = [
            ('drain', lambda p: list(p)),
            ('re-initialise', lambda p: p.__init__(other)),
            ('next', lambda p: next(p)),
            ('close', lambda p: p.close()),
        ]
        for what, nested in cases:
            parser = dralvo.Parser(stanza_file(self, first))
            def outer(collection):
                collection.arm()
                first = next(parser)
                return first, list(parser)
            result = self.outer_and_nested(outer, lambda: nested(parser))
            expected = (({b'Package': b'a'}, [{b'Package': b'b'}]), ['RuntimeError: ' + BUSY])
            self.assertEqual(result, repr(expected), what)

    @needs_collection_inside_calls
    @unittest.skipUnless(PY3, "2.7 makes its exception objects after the call: its finalizer "
                               "case is the old filename's (OldFilename)")
    def test_calls_from_a_finalizer_inside_init_are_refused(self):
        # A failed initialisation makes its exception: an allocation that collects.
        parser = dralvo.Parser(stanza_file(self, b'Package: a\n\n'))
        missing = self.as_filename(os.path.join(self.tmpdir, 'missing'))
        for what, nested in [('drain', lambda: list(parser)),
                             ('re-initialise', lambda: parser.__init__(missing))]:
            def outer(collection):
                init = dralvo.Parser.__init__
                try:
                    collection.arm()
                    init(parser, missing)
                except (IOError, OSError):
                    return 'IOError', list(parser)
            result = self.outer_and_nested(outer, nested)
            self.assertEqual(result, repr((('IOError', [{b'Package': b'a'}]),
                                           ['RuntimeError: ' + BUSY])), what)

    @unittest.skipUnless(PY3, 'path objects are Python 3')
    def test_calls_from_a_path_object_are_refused(self):
        old = stanza_file(self, b'Package: old\n\n')
        new = stanza_file(self, b'Package: new\n\n')
        parser = dralvo.Parser(old)
        seen = []

        class Path(object):
            def __fspath__(self):
                for nested in (lambda: list(parser), lambda: parser.__init__(old)):
                    try:
                        seen.append(nested())
                    except RuntimeError as e:
                        seen.append(str(e))
                return new
        parser.__init__(Path())
        self.assertEqual((seen, list(parser)), ([BUSY, BUSY], [{b'Package': b'new'}]))

    @needs_collection_inside_calls
    def test_a_second_thread_is_refused_while_a_finalizer_sleeps(self):
        parser = dralvo.Parser(stanza_file(self, b'Package: a\n\nPackage: b\n\n'))

        def run():
            started, drained = threading.Event(), []

            def drain():
                started.wait()
                try:
                    drained.append(list(parser))
                except RuntimeError as e:
                    drained.append(str(e))
            thread = threading.Thread(target=drain)
            thread.start()

            def sleep():
                started.set()
                time.sleep(0.2)   # releases the interpreter lock to the thread
            collection = NextCollection(sleep)
            collection.arm()
            first = next(parser)
            collection.disarm()
            thread.join()
            return first, drained, list(parser)
        self.assertEqual(in_child(run), repr(({b'Package': b'a'}, [BUSY], [{b'Package': b'b'}])))

    def layout_case(self, neighbour_content):
        """A one-page file mapped right below `neighbour_content` (or below an
        inaccessible page when it is None), drained by a finalizer in the
        middle of the step that reads its only stanza."""
        content = one_page_stanza()
        path = self.write(content)
        neighbour_path = self.write(neighbour_content or b'')

        def run():
            if neighbour_content is None:
                neighbour = mmap.mmap(-1, PAGE, prot=0)   # PROT_NONE
            else:
                with open(neighbour_path, 'rb') as f:
                    neighbour = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
            parser = dralvo.Parser(self.as_filename(path))
            line, adjacent = next_line_of_maps_after(path)
            if not adjacent:
                return 'not adjacent: %s' % line
            collection = NextCollection(lambda: list(parser))
            try:
                collection.arm()
                result = next(parser)
            except Exception as e:
                result = '%s: %s' % (type(e).__name__, e)
            nested = collection.disarm()
            neighbour.close()
            return result == {b'A': content[3:-2]}, nested
        result = in_child(run)
        if result.startswith("'not adjacent"):
            self.skipTest('the kernel did not place the mappings side by side: ' + result)
        self.assertEqual(result, repr((True, ['RuntimeError: ' + BUSY])))

    @needs_collection_inside_calls
    def test_no_read_into_an_inaccessible_page_after_the_file(self):
        self.layout_case(None)

    @needs_collection_inside_calls
    def test_no_read_into_the_mapping_after_the_file(self):
        self.layout_case(b'Secret: hunter2\n\n')


class Cycles(TempFiles):

    def mappings(self):
        with open('/proc/self/maps') as maps:
            return [line for line in maps if self.tmpdir + '/' in line]

    def test_a_filename_that_keeps_its_parser_is_collected(self):
        class Name(bytes if PY3 else str):
            pass
        gc.collect()
        for _ in range(50):
            name = Name(stanza_file(self, b'Package: a\n\n'))
            parser = dralvo.Parser(name)
            name.parser = parser
            del name, parser
        gc.collect()
        self.assertEqual(self.mappings(), [])

    @unittest.skipUnless(PY3, 'path objects are Python 3')
    def test_a_path_object_that_keeps_its_parser_is_collected(self):
        path = self.write(b'Package: a\n\n')

        class Path(object):
            def __fspath__(self):
                return path
        gc.collect()
        for _ in range(50):
            name = Path()
            name.parser = dralvo.Parser(name)
            del name
        gc.collect()
        self.assertEqual(self.mappings(), [])


class OldFilename(TempFiles):

    def test_the_old_filename_is_released_last(self):
        # The old name's finalizer re-initialises the parser on a third file:
        # the call in progress must still end on the file it was given.
        third = stanza_file(self, b'Package: third\n\n')
        second = stanza_file(self, b'Package: second\n\n')
        outcome = []

        class Name(bytes if PY3 else str):
            def __del__(self):
                try:
                    self.parser.__init__(third)
                except RuntimeError as e:
                    outcome.append(str(e))

        def run():
            name = Name(stanza_file(self, b'Package: first\n\n'))
            parser = dralvo.Parser(name)
            name.parser = parser
            del name
            parser.__init__(second)
            return parser.filename == second, list(parser), outcome
        self.assertEqual(in_child(run), repr((True, [{b'Package': b'second'}], [BUSY])))


class Copies(TempFiles):

    def test_copies_and_pickles_are_refused(self):
        parser = dralvo.Parser(stanza_file(self, b'Package: a\n\n'))
        for what, call in [('copy', copy.copy), ('deepcopy', copy.deepcopy),
                           ('pickle 0', lambda p: pickle.dumps(p, 0)),
                           ('pickle 2', lambda p: pickle.dumps(p, 2))]:
            self.assertRaises(TypeError, call, parser)
        self.assertEqual(list(parser), [{b'Package': b'a'}])


class Terminals(TempFiles):

    def test_a_terminal_named_as_an_index_is_not_acquired(self):
        # A session leader without a controlling terminal acquires the first
        # terminal it opens without O_NOCTTY; opening /dev/tty tells.
        def run():
            os.setsid()
            master, slave = os.openpty()
            name = os.ttyname(slave)
            os.close(slave)
            try:
                dralvo.Parser(self.as_filename(name))
            except (IOError, OSError):
                pass
            try:
                os.close(os.open('/dev/tty', os.O_RDWR))
                return 'acquired'
            except OSError:
                return 'not acquired'
        self.assertEqual(in_child(run), repr('not acquired'))


if __name__ == '__main__':
    unittest.main()
