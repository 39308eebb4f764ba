"""A process pool with one worker process per list, at most `cores` at a
time. Each worker reports through a pipe of its own, so a worker that dies
without a word (SIGKILL, the OOM killer) is still tied to its file."""
import multiprocessing
import multiprocessing.connection
import signal
import traceback

import psycopg

from . import worker

# Errors whose message says all: the reader's positions, the server's reasons.
EXPECTED = (ValueError, RuntimeError, OSError, psycopg.Error)


class WorkerError(Exception):
    """A list whose worker failed; the message names the file."""

    def __init__(self, index, message):
        Exception.__init__(self, '%s: %s' % (index.path, message))
        self.index = index


def _run(pipe, dsn, index):
    try:
        result = ('ok', worker.load_list(dsn, index))
    except BaseException as e:
        message = str(e).strip() or type(e).__name__
        if not isinstance(e, EXPECTED):
            message += '\n' + traceback.format_exc()
        result = ('error', message)
    pipe.send(result)
    pipe.close()


def how_it_died(process):
    code = process.exitcode
    if code is not None and code < 0:
        try:
            return 'worker killed by %s' % signal.Signals(-code).name
        except ValueError:
            return 'worker killed by signal %d' % -code
    return 'worker ended with status %s and no result' % code


def run_all(dsn, lists, cores, loaded=None):
    """Loads every list; returns {list_id: counts}. On the first failure the
    other workers are stopped and WorkerError is raised. `loaded` is called
    with each list whose worker is done."""
    # fork: a worker starts at once, without importing the caller's main
    # module again. It leaves the parent's connection alone (multiprocessing
    # ends a forked worker with os._exit, which sends nothing on it).
    context = multiprocessing.get_context('fork')
    waiting = sorted(lists, key=lambda index: index.size, reverse=True)
    running = {}        # reading end -> (process, index)
    results = {}
    try:
        while waiting or running:
            while waiting and len(running) < cores:
                index = waiting.pop(0)
                reader, writer = context.Pipe(duplex=False)
                process = context.Process(target=_run, args=(writer, dsn, index),
                                          name='load %s' % index.path)
                process.start()
                writer.close()
                running[reader] = (process, index)
            for reader in multiprocessing.connection.wait(list(running)):
                process, index = running.pop(reader)
                try:
                    status, value = reader.recv()
                except EOFError:
                    process.join()
                    raise WorkerError(index, how_it_died(process))
                process.join()
                if status != 'ok':
                    raise WorkerError(index, value)
                results[index.list_id] = value
                if loaded is not None:
                    loaded(index)
    finally:
        for process, _ in running.values():
            process.terminate()
        for process, _ in running.values():
            process.join()
    return results
