"""Where the table database lives, and the thin layer over its two engines.

``VEXCORE_DB`` (or a ``db_path`` handed to the service) names the database:

- a file path, or ``sqlite:///`` followed by one: the embedded engine, the standard
  library's sqlite3 (the default: "vexcore_tables.db" in the SDK files directory);
- ``postgresql://user:password@host:port/dbname``: a PostgreSQL server shared by a
  lab, through psycopg 3 (``pip install 'vexcore[postgres]'``).

Everything above this module writes its SQL once, with "?" placeholders and syntax both
engines share (``ON CONFLICT ... DO UPDATE``, ``DOUBLE PRECISION``). An engine differs
only in how it connects, its placeholder, its error classes and how it lists tables.

Connections are kept in a small pool per process and database and reused by every
query, from any thread; the schema is checked once per process and database. Driver
errors leave this module as `DatabaseError`, whose text is one line that names the
database without its password.
"""

import logging
import os
import select
import sqlite3
import threading
import time
import urllib.parse

from vexcore.QRVUtils import _Utils

DB_ENV = "VEXCORE_DB"
DB_FILE_NAME = "vexcore_tables.db"
BUSY_TIMEOUT_S = 30.0
CONNECT_TIMEOUT_S = 5
POOL_SIZE = 4

log = logging.getLogger("vexcore.db")


class DatabaseError(Exception):
    """The database cannot be opened or reached, or failed a statement."""


# ---------------------------------------------------------------- locations --


class Location:
    """A parsed database name: `kind` "sqlite" or "postgresql", `target` the file path
    or connection URL, `shown` the text for messages (password hidden)."""

    def __init__(self, name):
        self.secret = None
        if name.startswith(("postgresql://", "postgres://")):
            self.kind, self.target = "postgresql", name
            parts = urllib.parse.urlsplit(name)
            if parts.password:
                self.secret = urllib.parse.unquote(parts.password)
                netloc = parts.netloc.replace(":" + parts.password + "@", ":***@", 1)
                self.shown = urllib.parse.urlunsplit(parts._replace(netloc=netloc))
            else:
                self.shown = name
        else:
            # "sqlite:///" + path, as in other tools: sqlite:///rel.db, sqlite:////abs.db.
            path = name[len("sqlite:///") :] if name.startswith("sqlite:///") else name
            self.kind, self.target = "sqlite", os.path.abspath(path)
            self.shown = self.target

    def scrub(self, text):
        """`text` with the password (plain or URL-quoted) replaced by ***."""
        text = str(text).replace("\n", " ").strip()
        if self.secret:
            for form in {self.secret, urllib.parse.quote(self.secret, safe="")}:
                text = text.replace(form, "***")
        return text


def database_name(name=None):
    """The database named by `name`, else $VEXCORE_DB, else the SDK files directory's file."""
    return name or os.environ.get(DB_ENV) or os.path.join(_Utils._get_files_dir(), DB_FILE_NAME)


# -------------------------------------------------------------------- pool --


class _Pool:
    """Idle connections, at most `size`, handed out one caller at a time."""

    def __init__(self, connect, usable, size=POOL_SIZE):
        self._connect, self._usable, self._size = connect, usable, size
        self._idle = []
        self._lock = threading.Lock()

    def acquire(self):
        while True:
            with self._lock:
                connection = self._idle.pop() if self._idle else None
            if connection is None:
                return self._connect()
            if self._usable(connection):
                return connection
            _close_quietly(connection)

    def release(self, connection, healthy):
        if healthy:
            with self._lock:
                if len(self._idle) < self._size:
                    self._idle.append(connection)
                    return
        _close_quietly(connection)

    def close(self):
        with self._lock:
            idle, self._idle = self._idle, []
        for connection in idle:
            _close_quietly(connection)


def _close_quietly(connection):
    try:
        connection.close()
    except Exception:  # a broken connection may fail to close; it is dropped either way
        pass


# ------------------------------------------------------------------ session --


class Session:
    """One pooled connection lent to a caller: ``execute(sql, params)`` with "?"
    placeholders returns the driver's cursor (``fetchone``, ``fetchall``, iteration)."""

    __slots__ = ("raw", "engine")

    def __init__(self, raw, engine):
        self.raw, self.engine = raw, engine

    def execute(self, sql, params=()):
        return self.raw.execute(self.engine.sql(sql), params)

    def executemany(self, sql, rows):
        cursor = self.raw.cursor()
        cursor.executemany(self.engine.sql(sql), rows)
        return cursor

    def close(self):
        """Gives the connection back (for sessions taken with `Engine.connect`)."""
        if self.raw is not None:
            self.engine._pool.release(self.raw, True)
            self.raw = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False


class _Use:
    """``with engine.reading()`` / ``engine.writing()``: a pooled connection for the
    block, in one transaction when `begin` is given; driver errors become DatabaseError."""

    __slots__ = ("engine", "begin", "session")

    def __init__(self, engine, begin):
        self.engine, self.begin = engine, begin

    def __enter__(self):
        engine = self.engine
        try:
            raw = engine._pool.acquire()
        except engine.errors as error:
            raise engine.failure(error) from None
        self.session = Session(raw, engine)
        try:
            engine.ensure_schema(self.session)
            if self.begin:
                raw.execute(self.begin)
        except BaseException as error:
            engine._pool.release(raw, False)
            if isinstance(error, engine.errors):
                raise engine.failure(error) from None
            raise
        return self.session

    def __exit__(self, exc_type, exc, tb):
        engine, raw = self.engine, self.session.raw
        healthy = exc_type is None or not isinstance(exc, engine.errors)
        try:
            if self.begin:
                raw.execute("COMMIT" if exc_type is None else "ROLLBACK")
        except engine.errors as error:
            engine._pool.release(raw, False)
            if exc_type is None:
                raise engine.failure(error) from None
            return False
        engine._pool.release(raw, healthy)
        if exc_type is not None and not healthy:
            raise engine.failure(exc) from None
        return False


# ------------------------------------------------------------------ engines --


class Engine:
    """One database of this process: its pool, placeholders, errors and schema state."""

    errors: tuple[type[Exception], ...] = ()
    write_begin = "BEGIN"
    snapshot_begin = "BEGIN"

    def __init__(self, location):
        self.location = location
        self._pool = _Pool(self._connect, self._usable)
        self._schema_ready = False
        self.schema_note = None  # what the schema check found or did, for `migrate`
        self.tables = {}  # the query service's copies of stored tables (see QRVDBQueryer)
        self._schema_lock = threading.Lock()

    def reading(self):
        """Statements each read a consistent state on their own."""
        return _Use(self, None)

    def snapshot(self):
        """Several statements that read one consistent state."""
        return _Use(self, self.snapshot_begin)

    def writing(self):
        """One write transaction: committed whole at the end of the block, or not at all."""
        return _Use(self, self.write_begin)

    def connect(self):
        """A session outside any block; `close()` gives its connection back."""
        use = _Use(self, None)
        return use.__enter__()

    def sql(self, text):
        return text

    def failure(self, error):
        return DatabaseError("%s: %s" % (self.location.shown, self.location.scrub(error)))

    def ensure_schema(self, session):
        if self._schema_ready:
            return
        from vexcore.db import schema  # the schema module builds on this one

        with self._schema_lock:
            if not self._schema_ready:
                self.schema_note = schema.ensure(self, session)
                self._schema_ready = True

    def close(self):
        self._pool.close()

    def _usable(self, connection):
        return True


class SqliteEngine(Engine):
    errors = (sqlite3.Error,)
    write_begin = "BEGIN IMMEDIATE"  # take the write lock at once: no upgrade deadlock

    def _connect(self):
        path = self.location.target
        # sqlite would create a missing folder's file lazily and fail later; fail here instead.
        folder = os.path.dirname(path)
        if not os.path.isdir(folder):
            raise DatabaseError("%s: unable to open database file: folder %s does not exist" % (path, folder))
        try:
            return sqlite3.connect(path, timeout=BUSY_TIMEOUT_S, isolation_level=None, check_same_thread=False)
        except sqlite3.Error as error:
            raise self.failure(error) from None

    def has_table(self, session, name):
        return (
            session.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone()
            is not None
        )

    def prepare_new(self, session):
        """Write-ahead logging lets readers work beside one writer. Switching to it (on
        a new database, where two processes may arrive at once) fails with "database
        is locked" at once instead of waiting, so it is retried as long as any other
        statement would wait."""
        deadline = time.monotonic() + BUSY_TIMEOUT_S
        while True:
            try:
                session.execute("PRAGMA journal_mode=WAL")
                return
            except sqlite3.OperationalError as exc:
                if "locked" not in str(exc) or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)

    def lock_schema(self, session):
        pass  # BEGIN IMMEDIATE already holds the database's write lock


class PostgresEngine(Engine):
    snapshot_begin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
    # Any fixed number: it only has to be the same in every process of the lab.
    SCHEMA_LOCK = 7254031

    def __init__(self, location):
        try:
            import psycopg
        except ImportError:
            raise DatabaseError(
                "%s: PostgreSQL needs the psycopg package: pip install 'vexcore[postgres]'" % location.shown
            ) from None
        self._psycopg = psycopg
        self.errors = (psycopg.Error,)
        self._translated = {}
        super().__init__(location)

    def _connect(self):
        try:
            return self._psycopg.connect(self.location.target, autocommit=True, connect_timeout=CONNECT_TIMEOUT_S)
        except self._psycopg.Error as error:
            raise self.failure(error) from None

    def _usable(self, connection):
        """An idle connection has nothing to read unless the server has closed it (a
        restart): such a connection is dropped here, without a round trip."""
        if connection.closed:
            return False
        try:
            readable, _, _ = select.select([connection.fileno()], [], [], 0)
        except (OSError, ValueError):
            return False
        return not readable

    def sql(self, text):
        translated = self._translated.get(text)
        if translated is None:
            translated = self._translated[text] = text.replace("?", "%s")
        return translated

    def has_table(self, session, name):
        return (
            session.execute(
                "SELECT 1 FROM information_schema.tables WHERE table_name = ? AND table_schema = current_schema()",
                (name,),
            ).fetchone()
            is not None
        )

    def prepare_new(self, session):
        pass

    def lock_schema(self, session):
        session.execute("SELECT pg_advisory_xact_lock(?)", (self.SCHEMA_LOCK,))


_engines: dict[tuple[int, str], Engine] = {}
_engines_lock = threading.Lock()


def open_engine(name=None):
    """The engine of the database named by `name` (see `database_name`), one per process."""
    name = database_name(name)
    key = (os.getpid(), name if "://" in name else os.path.abspath(name))
    engine = _engines.get(key)
    if engine is None:
        with _engines_lock:
            engine = _engines.get(key)
            if engine is None:
                location = Location(name)
                engine = (PostgresEngine if location.kind == "postgresql" else SqliteEngine)(location)
                _engines[key] = engine
    return engine


_inherited: list[Engine] = []


def _forget_parent_engines():
    """In a forked child: the parent's pooled connections share its sockets and files.
    They are kept referenced and never used or closed here; a PostgreSQL socket gets
    /dev/null in its place, so that whatever the child's exit does to the connection
    cannot end the parent's session."""
    engines = list(_engines.values())
    _engines.clear()
    _inherited.extend(engines)
    for engine in engines:
        if isinstance(engine, PostgresEngine):
            for connection in engine._pool._idle:
                try:
                    null = os.open(os.devnull, os.O_RDWR)
                    os.dup2(null, connection.fileno())
                    os.close(null)
                except (OSError, ValueError):
                    pass
        engine._pool._idle = []
        engine._pool._lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_parent_engines)


def close_engines():
    """Closes every pooled connection of this process (engines reconnect when used again)."""
    with _engines_lock:
        engines = list(_engines.values())
        _engines.clear()
    for engine in engines:
        engine.close()
