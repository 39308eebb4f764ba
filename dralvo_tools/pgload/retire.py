"""What loads leave behind, removed without changing what a reader sees.

- A load whose loader is gone before its swap (killed, the server crashed,
  the disk filled): marked failed, naming the phase it reached; its tables,
  never attached where readers look, are dropped.
- Rows no list publishes any more (replaced by a newer load, or dropped):
  kept while a snapshot that could still see them exists, then dropped, one
  table of a load at a time. Dropping a partition takes ACCESS EXCLUSIVE on
  its parent: the drop waits at most `lock_timeout` (a fraction of a second)
  for the statements reading it, and a reader that comes meanwhile waits as
  long; a drop that times out is left for the next load or --cleanup.

  DETACH PARTITION CONCURRENTLY would block no reader, but PostgreSQL 15
  prunes partitions wrongly while one is pending detach: a join that probes
  a partitioned table by its key then finds no rows at all (every subplan
  pruned). So it is never used.

A running loader holds an advisory lock on its load id, so no other one
takes its load for a stale one or retires its tables."""
import time

import psycopg
from psycopg import sql

from . import schema

LOAD_LOCK = "hashtext('dralvo load')"


def lock_load(conn, load_id):
    """Takes a load's lock if it is free (a session lock, held until
    unlock_load); False where a loader holds it."""
    return conn.execute('SELECT pg_try_advisory_lock(%s, %%s)' % LOAD_LOCK,
                        (load_id,)).fetchone()[0]


def unlock_load(conn, load_id):
    conn.execute('SELECT pg_advisory_unlock(%s, %%s)' % LOAD_LOCK, (load_id,))


def relation_exists(conn, target):
    return conn.execute('SELECT to_regclass(%s) IS NOT NULL',
                        (target.as_string(conn),)).fetchone()[0]


def drop_unattached(conn, load_id):
    """Drops a load's tables that were never attached, and its lists' tables
    (those a worker committed before it attached them too): no reader has
    ever planned over them."""
    for name in schema.TABLE_NAMES:
        target = schema.load_table(name, load_id)
        if relation_exists(conn, target):
            conn.execute(sql.SQL('DROP TABLE IF EXISTS {}').format(target))
    pattern = '^(%s)_%d_[0-9]+$' % ('|'.join(schema.TABLE_NAMES), load_id)
    for leaf, in conn.execute(
            "SELECT relname FROM pg_class WHERE relnamespace = %s::regnamespace "
            "AND relkind = 'r' AND relname ~ %s", (schema.STORE, pattern)).fetchall():
        conn.execute(sql.SQL('DROP TABLE IF EXISTS {}').format(
            sql.Identifier(schema.STORE, leaf)))


def fail_stale(conn):
    """Marks failed the loads whose loader is gone, and drops what they
    staged where no reader could have seen it; returns their ids."""
    stale = []
    for load_id, phase in conn.execute(sql.SQL(
            "SELECT id, phase FROM {} WHERE status = 'running' ORDER BY id").format(
                schema.table('load'))).fetchall():
        if not lock_load(conn, load_id):
            continue
        try:
            conn.execute(sql.SQL(
                "UPDATE {} SET status = 'failed', finished = now(), error = %s WHERE id = %s")
                .format(schema.table('load')),
                ('the loader ended during its %s, before the lists were published; nothing '
                 'changed' % (phase or 'start'), load_id))
            attached, = conn.execute(sql.SQL('SELECT attached FROM {} WHERE id = %s').format(
                schema.table('load')), (load_id,)).fetchone()
            if not attached:
                drop_unattached(conn, load_id)
                conn.execute(sql.SQL('UPDATE {} SET retired = true WHERE id = %s').format(
                    schema.table('load')), (load_id,))
            stale.append(load_id)
        finally:
            unlock_load(conn, load_id)
    return stale


# Sessions whose snapshot may be older than a publish (its xid): they could
# still read what it replaced. Sessions this role cannot see count as such;
# the loaders' own sessions never read the views.
OLD_SNAPSHOTS = """
SELECT count(*) FROM pg_stat_activity a
 WHERE a.pid <> pg_backend_pid() AND a.backend_type = 'client backend'
   AND a.application_name NOT LIKE 'dralvo-load%%'
   AND (a.state IS NULL OR a.backend_xmin IS NOT NULL
        AND age(a.backend_xmin) >= age((%s::xid8)::text::xid))"""


def partitions(conn, parent):
    """[(child name, detach pending)] of a partitioned table."""
    return conn.execute(
        'SELECT c.relname, i.inhdetachpending FROM pg_inherits i '
        'JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = %s::regclass '
        'ORDER BY c.relname', (parent.as_string(conn),)).fetchall()


def detach_and_drop(conn, parent, child, lock_timeout):
    """Drops `child` (a partition of `parent`, or a table no longer one) in
    a transaction of its own; False where the lock timed out."""
    try:
        with conn.transaction():
            conn.execute(sql.SQL('SET LOCAL lock_timeout = {}').format(
                sql.Literal('%dms' % max(1, int(lock_timeout * 1000)))))
            conn.execute(sql.SQL('DROP TABLE IF EXISTS {}').format(child))
        return True
    except psycopg.errors.LockNotAvailable:
        return False


def retirable(conn):
    """{load id: {list id: published xid or None}} of the rows of done or
    failed loads that no list publishes: for each load, its lists' tables
    and the xid of the publish that moved each list away."""
    rows = conn.execute(sql.SQL(
        'SELECT d.id, l.id, l.published_xid FROM {} d JOIN {} l ON true '
        "WHERE d.status <> 'running' AND d.attached AND NOT d.retired "
        'AND l.load_id IS DISTINCT FROM d.id ORDER BY d.id, l.id').format(
            schema.table('load'), schema.table('list'))).fetchall()
    out = {}
    for load_id, list_id, xid in rows:
        out.setdefault(load_id, {})[list_id] = xid
    return out


def old_snapshots(conn, xid):
    if xid is None:
        return 0
    return conn.execute(OLD_SNAPSHOTS, (xid,)).fetchone()[0]


def retire(conn, lock_timeout):
    """Detaches and drops the rows no snapshot can need any more; returns
    how many lists' tables are kept for a later try. A load another loader
    is retiring is tried again once that one is done (it may have seen
    fewer of the load's lists replaced), for at most `lock_timeout`."""
    kept = 0
    deadline = time.time() + lock_timeout
    busy = None
    while busy is None or busy and time.time() < deadline:
        if busy is not None:
            time.sleep(0.01)
        busy = []
        kept = 0
        published = dict(conn.execute(sql.SQL('SELECT id, load_id FROM {}').format(
            schema.table('list'))).fetchall())
        for load_id, moved in sorted(retirable(conn).items()):
            if not lock_load(conn, load_id):
                busy.append(load_id)
                continue
            try:
                kept += retire_load(conn, load_id, moved, set(published.values()), lock_timeout)
            finally:
                unlock_load(conn, load_id)
    return kept


def retire_load(conn, load_id, moved, live_loads, lock_timeout):
    """Retires what it can of one load: the whole load where no list
    publishes it, else its lists' tables one by one. Returns how many of
    its lists' tables are kept."""
    names = [n for n in schema.TABLE_NAMES
             if relation_exists(conn, schema.load_table(n, load_id))]
    children = dict((n, [(c, int(c.rsplit('_', 1)[1]))
                         for c, _ in partitions(conn, schema.load_table(n, load_id))])
                    for n in names)
    in_load = set(list_id for found in children.values() for _, list_id in found)
    ready = dict((list_id, old_snapshots(conn, moved[list_id]) == 0)
                 for list_id in in_load if list_id in moved)
    if load_id not in live_loads and all(ready.values()):
        done = all([detach_and_drop(conn, schema.stored(n), schema.load_table(n, load_id),
                                    lock_timeout) for n in names])
        if done:
            conn.execute(sql.SQL('UPDATE {} SET retired = true WHERE id = %s').format(
                schema.table('load')), (load_id,))
            return 0
        return len(in_load)
    kept = 0
    for name in names:
        for child, list_id in children[name]:
            if list_id not in ready:
                continue
            if not ready[list_id] or not detach_and_drop(
                    conn, schema.load_table(name, load_id),
                    sql.Identifier(schema.STORE, child), lock_timeout):
                kept += 1
    return kept
