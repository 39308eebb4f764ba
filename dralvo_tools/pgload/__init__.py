"""The PostgreSQL loader of `dralvo load` (dralvo_tools/cli/load.py), in units of one job each."""
import logging

# The loader says itself what failed, in one line: psycopg's own notes on a
# connection lost mid-transaction ("error ignored in rollback") would only
# repeat it, on stderr, from every worker.
logging.getLogger('psycopg').addHandler(logging.NullHandler())
logging.getLogger('psycopg').propagate = False
