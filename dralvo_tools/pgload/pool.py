"""A process pool with one worker process per list, at most `cores` at a
time. Each worker reports through a pipe of its own, so a worker that dies
without a word (SIGKILL, the OOM killer) is still tied to its file.

Workers ignore SIGINT: Ctrl-C reaches the terminal's whole process group,
and the parent alone decides what happens. Whatever ends the parent's wait
(a failed list, KeyboardInterrupt, SIGTERM) stops every worker before it
goes on."""
import multiprocessing
import multiprocessing.connection
import signal
import traceback

import psycopg

from . import worker

# Errors whose message says all: the reader's positions, the server's reasons.
EXPECTED = (ValueError, RuntimeError, OSError, MemoryError, psycopg.Error, worker.WorkerError)
# How long a stopped worker may take to go before it is killed.
STOP_SECONDS = 2.0


class WorkerError(Exception):
    """A list whose worker failed; `index` names it, `cause` is the
    exception's class name in the worker (None when it died)."""

    def __init__(self, index, message, cause=None, sqlstate=None):
        Exception.__init__(self, '%s: %s' % (index.path, message))
        self.index, self.message, self.cause, self.sqlstate = index, message, cause, sqlstate


# Held back while a worker starts: it is born with the parent's handlers,
# and takes its own before it lets them in.
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}


def _run(pipe, dsn, index, verify, version_type):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    try:
        result = ('ok', worker.load_list(dsn, index, verify, version_type), None, None)
    except BaseException as e:
        message = ' '.join(str(e).split()) or type(e).__name__
        if not isinstance(e, EXPECTED):
            message += '\n' + traceback.format_exc()
        result = ('error', message, type(e).__name__, getattr(e, 'sqlstate', None))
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


def stop(processes):
    """SIGTERM to every worker, SIGKILL to those still there after
    STOP_SECONDS; waits for all."""
    for process in processes:
        if process.is_alive():
            process.terminate()
    for process in processes:
        process.join(STOP_SECONDS)
    for process in processes:
        if process.is_alive():
            process.kill()
            process.join()


def run_all(dsn, lists, cores, verify, version_type, done=None):
    """Loads every list; returns {list_id: counts}. `done(index, counts)` is
    told of each list as it ends. On the first failure, or anything that
    interrupts the wait, the other workers are stopped and it is raised
    (WorkerError for a list)."""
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
                process = context.Process(target=_run,
                                          args=(writer, dsn, index, verify, version_type),
                                          name='load %s' % index.path)
                signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
                try:
                    process.start()
                finally:
                    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
                writer.close()
                running[reader] = (process, index)
            for reader in multiprocessing.connection.wait(list(running)):
                process, index = running.pop(reader)
                try:
                    status, value, cause, sqlstate = reader.recv()
                except EOFError:
                    process.join()
                    raise WorkerError(index, how_it_died(process))
                finally:
                    reader.close()
                process.join()
                if status != 'ok':
                    raise WorkerError(index, value, cause, sqlstate)
                results[index.list_id] = value
                if done is not None:
                    done(index, value)
    finally:
        stop([process for process, _ in running.values()])
        for reader in running:
            reader.close()
    return results
