"""Query service of the vexcore table database: the embedded sqlite file or a PostgreSQL server.

The table manager's database adapter loads this module by name in web mode and talks
to it through ``DBQueryer(table_name).queryDB(...)``. Replies:

- ``{"code": 0, "data": ...}`` on success; a single query answers with one entry per
  dotted key asked, so a one-key answer is unwrapped by the adapter;
- ``{"code": <non-zero>, "message": "..."}`` when the query is refused (unknown serial
  number, frequency, category, key or command) or its stored data is damaged;
- a string when the database cannot be opened or reached.

The database is ``$VEXCORE_DB`` (a path, ``sqlite:///path`` or
``postgresql://user:password@host:port/dbname``), otherwise "vexcore_tables.db" in the
SDK files directory; see `vexcore.db.engine`. Connections are pooled per process.

A device open asks hundreds of small questions about one table (each board's ranges,
temperature compensation, offsets). A query reads the small rows (up to SMALL_ROW
bytes: every entry but the register data) of its category ("GENERAL" or one board) in
one indexed statement and keeps them; once CATEGORY_READS categories of a table were
read (a device open walking its boards), the rest of its small rows come in one
statement. Later queries are answered from that copy and read only the large rows
they ask for. The copy belongs to one generation of the stored table and is checked
against it once it is older than FRESH_S seconds, so a table imported by another
station is seen within that time (at once in the importing process).
"""

import json
import threading
import time

from vexcore.db.engine import DB_ENV, DB_FILE_NAME, DatabaseError, database_name, open_engine  # noqa: F401

# Codes of refused queries.
UNKNOWN_SN = 1
UNKNOWN_FREQUENCY = 2
UNKNOWN_CATEGORY = 3
UNKNOWN_KEY = 4
BAD_REQUEST = 5
DAMAGED = 6

GENERAL = "GENERAL"
BOARD_PREFIX = "BOARD_"
FRESH_S = 1.0
SMALL_ROW = 4096
CATEGORY_READS = 8
KEPT_TABLES = 16


class QueryRefused(Exception):
    """A query the database answers with a non-zero code and a message."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def database_path():
    """The database in use: $VEXCORE_DB, else the file in the SDK files directory."""
    return database_name()


def connect(path=None):
    """A session on the database `path` names (default: see `database_path`), schema in
    place; ``execute(sql, params)`` takes "?" placeholders; ``close()`` gives it back.
    Raises DatabaseError when the database cannot be opened."""
    return open_engine(path).connect()


def transaction(path=None):
    """``with transaction(path) as db:`` one write transaction, committed at the end of
    the block (rolled back on an exception); DatabaseError when unreachable."""
    return open_engine(path).writing()


def shown_name(path=None):
    """The database's name for messages, password hidden."""
    return open_engine(path).location.shown


# ------------------------------------------------------------------ storage --


def store_calibration(db, sn, frequency, table):
    """Stores (or replaces, whole) the parsed calibration table of one serial number and frequency."""
    frequency = as_frequency(frequency)
    entries = list(_entries(_database_layout(table)))
    # The table's own row first: it locks the table against a second writer until commit.
    db.execute(
        "INSERT INTO calibration_table (sn, frequency, version, entries) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (sn, frequency) DO UPDATE SET version = excluded.version, entries = excluded.entries, "
        "generation = calibration_table.generation + 1",
        (sn, frequency, _text_or_none(table.get("VER")), len(entries)),
    )
    db.engine.tables.pop((sn, frequency), None)  # this process sees the new table at once
    db.execute("DELETE FROM calibration_entry WHERE sn = ? AND frequency = ?", (sn, frequency))
    db.executemany(
        "INSERT INTO calibration_entry (sn, frequency, category, name, position, content) VALUES (?, ?, ?, ?, ?, ?)",
        [
            (sn, frequency, category, name, position, json.dumps(value, ensure_ascii=False))
            for category, name, position, value in entries
        ],
    )


def _text_or_none(value):
    return None if value is None else str(value)


def _database_layout(table):
    """The table as the database keeps it: as parsed, plus each board's common-arm step
    ranges under every RF mode of the board too, because web-mode queries ask for them
    per mode ("TX.COMSTEPDR" in category "BOARD_n") while a file holds them per board."""
    stored = dict(table)
    for key, board in table.items():
        if not (key.startswith(BOARD_PREFIX) and isinstance(board, dict) and "COMSTEPDR" in board):
            continue
        board = dict(board)
        for mode, section in board.items():
            if isinstance(section, dict) and mode != "COMSTEPDR" and "COMSTEPDR" not in section:
                board[mode] = dict(section, COMSTEPDR=board["COMSTEPDR"])
        stored[key] = board
    return stored


def _entries(table):
    """(category, name, position, value): one row per top-level entry, boards split into
    one row per entry of the board."""
    for position, (key, value) in enumerate(table.items()):
        if key.startswith(BOARD_PREFIX) and isinstance(value, dict) and value:
            for inner, (name, item) in enumerate(value.items()):
                yield key, name, inner, item
        else:
            yield GENERAL, key, position, value


def calibration_index(db):
    """[(sn, frequency, version)] of every stored calibration table, sorted."""
    return sorted(tuple(row) for row in db.execute("SELECT sn, frequency, version FROM calibration_table"))


def damaged_tables(db):
    """[(sn, frequency, rows found, rows expected)] of the stored tables that are not whole."""
    counts = dict(
        ((sn, frequency), count)
        for sn, frequency, count in db.execute(
            "SELECT sn, frequency, COUNT(*) FROM calibration_entry GROUP BY sn, frequency"
        )
    )
    return sorted(
        (sn, frequency, counts.get((sn, frequency), 0), entries)
        for sn, frequency, entries in db.execute("SELECT sn, frequency, entries FROM calibration_table")
        if counts.get((sn, frequency), 0) != entries
    )


def as_frequency(value):
    """A frequency as the database compares it, or the refusal of one that is no number."""
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        raise QueryRefused(BAD_REQUEST, "frequency is not a number: %.60r" % (value,)) from None


# ------------------------------------------------------------------ queries --


def _table_name(sn, frequency):
    return "calibration table %s at %s GHz" % (sn, frequency)


def _decoded(content, where):
    try:
        return json.loads(content)
    except (TypeError, ValueError) as error:
        raise QueryRefused(DAMAGED, "%s: stored entry does not decode (%s)" % (where, error)) from None


def _descend(value, rest, where, key):
    for part in rest:
        if not isinstance(value, dict) or part not in value:
            raise QueryRefused(UNKNOWN_KEY, "%s: unknown key %s" % (where, key))
        value = value[part]
    return value


def _refusal_for_missing(db, sn, frequency):
    """Why the table (sn, frequency) is not stored: an unknown serial number or frequency."""
    if db.execute("SELECT 1 FROM calibration_table WHERE sn = ? LIMIT 1", (sn,)).fetchone() is None:
        return QueryRefused(UNKNOWN_SN, "unknown serial number: %s" % (sn,))
    return QueryRefused(UNKNOWN_FREQUENCY, "no calibration table for %s at %s GHz" % (sn, frequency))


class _TableCopy:
    """What this process has read of one stored table at one generation: {category:
    {name: content text, or None for a large row read when asked}}, in stored order."""

    __slots__ = ("generation", "checked", "categories", "complete", "reads")

    def __init__(self, generation):
        self.generation, self.checked = generation, time.monotonic()
        self.categories, self.complete, self.reads = {}, False, 0


_copy_lock = threading.Lock()


def _keep(tables, key, copy):
    with _copy_lock:
        if key not in tables and len(tables) >= KEPT_TABLES:
            tables.clear()
        tables[key] = copy
    return copy


def _table_copy(db, sn, frequency):
    """The process's copy of table (sn, frequency), checked against the stored
    generation when older than FRESH_S."""
    tables = db.engine.tables
    copy = tables.get((sn, frequency))
    if copy is not None and time.monotonic() - copy.checked < FRESH_S:
        return copy
    row = db.execute(
        "SELECT generation FROM calibration_table WHERE sn = ? AND frequency = ?", (sn, frequency)
    ).fetchone()
    if row is None:
        tables.pop((sn, frequency), None)
        raise _refusal_for_missing(db, sn, frequency)
    if copy is not None and copy.generation == row[0]:
        copy.checked = time.monotonic()
        return copy
    return _keep(tables, (sn, frequency), _TableCopy(row[0]))


_SMALL_ROWS = (
    "SELECT e.category, e.name, CASE WHEN length(e.content) <= ? THEN e.content END, t.generation "
    "FROM calibration_entry e JOIN calibration_table t ON t.sn = e.sn AND t.frequency = e.frequency "
    "WHERE e.sn = ? AND e.frequency = ?"
)


def _section(db, copy, sn, frequency, category):
    """The rows of `category` as the copy holds them (read on first use), or None when
    the table has no such category. After CATEGORY_READS categories (a device open
    walking its boards) the rest of the table's small rows are read in one statement."""
    section = copy.categories.get(category)
    if section is not None or copy.complete:
        return section
    copy.reads += 1
    whole = copy.reads > CATEGORY_READS
    if whole:
        rows = db.execute(_SMALL_ROWS + " ORDER BY e.category, e.position", (SMALL_ROW, sn, frequency)).fetchall()
    else:
        rows = db.execute(
            _SMALL_ROWS + " AND e.category = ? ORDER BY e.position", (SMALL_ROW, sn, frequency, category)
        ).fetchall()
    if not rows:
        return None
    if rows[0][3] != copy.generation:  # imported again meanwhile: start a copy of the new table
        copy = _keep(db.engine.tables, (sn, frequency), _TableCopy(rows[0][3]))
    categories = {}
    for row_category, name, content, _ in rows:
        categories.setdefault(row_category, {})[name] = content
    copy.categories.update(categories)
    copy.complete = whole
    return categories.get(category)


def _content(db, sn, frequency, category, name, content):
    if content is None:  # a large row: read when asked
        row = db.execute(
            "SELECT content FROM calibration_entry WHERE sn = ? AND frequency = ? AND category = ? AND name = ?",
            (sn, frequency, category, name),
        ).fetchone()
        if row is None:
            raise QueryRefused(UNKNOWN_KEY, "%s: unknown key %s in %s" % (_table_name(sn, frequency), name, category))
        content = row[0]
    return _decoded(content, "%s, %s %s" % (_table_name(sn, frequency), category, name))


def _value(db, sn, frequency, category, key):
    """The value under the dotted `key` in `category` of one stored table."""
    copy = _table_copy(db, sn, frequency)
    where = _table_name(sn, frequency)
    parts = str(key).split(".")
    if category == GENERAL and parts[0].startswith(BOARD_PREFIX):
        board = _section(db, copy, sn, frequency, parts[0])
        if board is not None:
            category, parts = parts[0], parts[1:]
            if not parts:  # a whole board
                return {name: _content(db, sn, frequency, category, name, content) for name, content in board.items()}
    section = _section(db, copy, sn, frequency, category)
    if section is None:
        raise QueryRefused(UNKNOWN_CATEGORY, "%s: unknown category %s (key %s)" % (where, category, key))
    if parts[0] not in section:
        raise QueryRefused(UNKNOWN_KEY, "%s: unknown key %s in %s" % (where, key, category))
    value = _content(db, sn, frequency, category, parts[0], section[parts[0]])
    return _descend(value, parts[1:], where, key)


def _answer(db, table_name, payload):
    """{dotted key: value} for one query payload of the calibration table."""
    if table_name != "calibration":
        raise QueryRefused(BAD_REQUEST, "table %s cannot be queried" % (table_name,))
    if not isinstance(payload, dict) or not isinstance(payload.get("query"), list):
        raise QueryRefused(BAD_REQUEST, "a query needs a mapping with a 'query' list")
    sn = payload.get("sn")
    if not isinstance(sn, str):
        raise QueryRefused(UNKNOWN_SN, "unknown serial number: %.60r" % (sn,))
    frequency = as_frequency(payload.get("frequency"))
    category = payload.get("category", GENERAL)
    if not isinstance(category, str) or not (category == GENERAL or category.startswith(BOARD_PREFIX)):
        raise QueryRefused(UNKNOWN_CATEGORY, "%s: unknown category %.60r" % (_table_name(sn, frequency), category))
    return {key: _value(db, sn, frequency, category, key) for key in payload["query"]}


def _list(db, table_name, name, template):
    """The answer to "get" + name + "List"."""
    if table_name == "calibration" and name == "Freq":
        sn = template.get("sn") if isinstance(template, dict) else None
        rows = db.execute(
            "SELECT frequency FROM calibration_table WHERE sn = ?", (sn if isinstance(sn, str) else "",)
        ).fetchall()
        if not rows:
            raise QueryRefused(UNKNOWN_SN, "unknown serial number: %.60r" % (sn,))
        return sorted(frequency for (frequency,) in rows)
    if table_name == "calibration" and name == "SN":
        return sorted(sn for (sn,) in db.execute("SELECT DISTINCT sn FROM calibration_table"))
    raise QueryRefused(BAD_REQUEST, "unknown list: %s of table %s" % (name, table_name))


class DBQueryer:
    """Query object for one table of the database ("calibration")."""

    def __init__(self, table_name, path=None):
        self.table_name = table_name
        self.path = path

    def queryDB(self, payload, queryCmd=None):
        """Answers one query, a list query ("get<Name>List") or a multi-query ("getMultiData")."""
        try:
            engine = open_engine(self.path)
            if queryCmd is None:
                with engine.reading() as db:
                    return {"code": 0, "data": _answer(db, self.table_name, payload)}
            with engine.snapshot() as db:
                return {"code": 0, "data": self._command(db, payload, queryCmd)}
        except QueryRefused as refused:
            return {"code": refused.code, "message": str(refused)}
        except DatabaseError as error:
            return "table database unreachable: %s" % error

    def _command(self, db, payload, command):
        if command == "getMultiData":
            if not isinstance(payload, dict):
                raise QueryRefused(BAD_REQUEST, "a multi-query needs a mapping of queries")
            # Each held-back query is answered as a single query would be, under its own key.
            return {key: _answer(db, self.table_name, query) for key, query in payload.items()}
        if isinstance(command, str) and command.startswith("get") and command.endswith("List") and len(command) > 7:
            return _list(db, self.table_name, command[3:-4], payload)
        raise QueryRefused(BAD_REQUEST, "unknown query command: %.60r" % (command,))
