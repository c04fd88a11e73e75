"""The query service on both engines: reply shapes, refusals, damaged rows, reachability,
concurrent writers, web callbacks, the command line, load and a server outage."""
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

import pytest
from db_load_worker import run_processes
from pg_server import PASSWORD

import vexcore.samples as samples
from vexcore.db import QRVDBQueryer as service
from vexcore.db import engine as engines
from vexcore.db import schema
from vexcore.db.__main__ import main as db_command
from vexcore.db.upload import import_calibration_files
from vexcore.db.web_tables import AAKitStore, BeamTableStore
from vexcore.QRVPublic import RetCode

SAMPLE = os.path.join(samples.HERE, "files", samples.CALIBRATION_FILE)
TABLE = {"VER": "2.1.0", "SN": "SN-A", "FCENTER": "28.0", "DR": {"TX": [-10.0, -5.0], "RX": [-12.0, -6.0]},
         "BOARD_1": {"TX": {"COMDR": [-3.0, 4.0], "ELEDR": [6.0]}, "COMSTEPDR": {"COM_1": [-3.0, 0.5]}}}


@pytest.fixture
def queryer(database, monkeypatch):
    monkeypatch.setenv("VEXCORE_DB", database)
    with service.transaction() as connection:
        service.store_calibration(connection, "SN-A", 28, TABLE)
        service.store_calibration(connection, "SN-A", 27.5, dict(TABLE, VER="2.0.0"))
    return service.DBQueryer("calibration")


def payload(query, category="GENERAL", frequency=28, sn="SN-A"):
    return {"sn": sn, "frequency": frequency, "category": category, "query": query}


# The keys the calibration manager asks are answered as file mode reads them: test_web_mode.py.
@pytest.mark.parametrize("request_, command, data", [
    (payload(["VER"], frequency="27.5"), None, {"VER": "2.0.0"}),       # frequency compared as a number
    (payload(["BOARD_1.TX.COMDR", "BOARD_1"]), None, {"BOARD_1.TX.COMDR": [-3.0, 4.0], "BOARD_1": {
        "TX": {"COMDR": [-3.0, 4.0], "ELEDR": [6.0], "COMSTEPDR": {"COM_1": [-3.0, 0.5]}},
        "COMSTEPDR": {"COM_1": [-3.0, 0.5]}}}),                     # boards reached from GENERAL, in order
    ({"query-0": payload(["VER"]), "query-1": payload(["TX.COMDR", "TX.ELEDR"], "BOARD_1")}, "getMultiData",
     {"query-0": {"VER": "2.1.0"}, "query-1": {"TX.COMDR": [-3.0, 4.0], "TX.ELEDR": [6.0]}}),   # part by part
])
def test_queries_answer_one_entry_per_key(queryer, request_, command, data):
    assert queryer.queryDB(request_, queryCmd=command) == {"code": 0, "data": data}


@pytest.mark.parametrize("request_, command, code, words", [
    (payload(["VER"], sn="SN-B"), None, service.UNKNOWN_SN, "SN-B"),
    (payload(["VER"], frequency=30), None, service.UNKNOWN_FREQUENCY, "30"),
    (payload(["TX.COMDR"], "BOARD_7"), None, service.UNKNOWN_CATEGORY, "BOARD_7"),
    (payload(["VER.deeper"]), None, service.UNKNOWN_KEY, "VER.deeper"),
    (payload(["VER"], frequency="abc"), None, service.BAD_REQUEST, "abc"),
    (payload(["VER"], frequency=10 ** 400), None, service.BAD_REQUEST, "frequency"),
    (payload(["VER"], sn=7), None, service.UNKNOWN_SN, "7"),
    (payload(["TX.TC"], "BOARD_1"), None, service.UNKNOWN_KEY, "SN-A at 28.0 GHz: unknown key TX.TC"),
    ({"sn": "SN-Z"}, "getFreqList", service.UNKNOWN_SN, "SN-Z"),
    ({"query-0": payload(["VER"]), "query-1": payload(["X"], "BOARD_9")}, "getMultiData", service.UNKNOWN_CATEGORY,
     "BOARD_9"),                                                  # one refused part refuses the whole
    ({}, "getNothingList", service.BAD_REQUEST, "Nothing"),
])
def test_refused_queries_carry_code_and_message(queryer, request_, command, code, words):
    reply = queryer.queryDB(request_, queryCmd=command) if command else queryer.queryDB(request_)
    assert reply["code"] == code and words in reply["message"]


def test_threads_share_a_few_kept_connections_and_one_schema_check(queryer, database, monkeypatch):
    engines.close_engines()
    checks = []
    real_ensure = schema.ensure
    monkeypatch.setattr(schema, "ensure", lambda *args: checks.append(1) or real_ensure(*args))
    pool = service.open_engine(database)._pool
    made, real_connect = [], pool._connect
    pool._connect = lambda: made.append(1) or real_connect()
    answers = []

    def ask():
        for n in range(40):
            asked = (["TX.COMDR"], "BOARD_1") if n % 2 else (["VER"], "GENERAL")
            answers.append(queryer.queryDB(payload(*asked)))

    threads = [threading.Thread(target=ask) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(map(str, answers)) == sorted(map(str, [{"code": 0, "data": {"VER": "2.1.0"}},
                                                         {"code": 0, "data": {"TX.COMDR": [-3.0, 4.0]}}] * 120))
    assert len(checks) == 1 and 1 <= len(made) <= 6
    with service.connect(database) as db:        # a session outside a transaction, given back at the end
        assert db.execute("SELECT COUNT(*) FROM calibration_table").fetchone()[0] == 2
    assert len(made) <= 6


@pytest.mark.parametrize("damage, code, words", [
    ("UPDATE calibration_entry SET content = '{\"COMDR\": [' WHERE category = 'BOARD_1' AND name = 'TX'",
     service.DAMAGED, "SN-A at 28.0 GHz, BOARD_1 TX: stored entry does not decode"),
    ("DELETE FROM calibration_entry WHERE category = 'BOARD_1' AND frequency = 28",
     service.UNKNOWN_CATEGORY, "SN-A at 28.0 GHz: unknown category BOARD_1 (key TX.ELEDR)"),
])
def test_damaged_rows_are_refusals_naming_table_and_key_and_list_marks_them(queryer, database, damage, code, words):
    with service.transaction(database) as db:
        db.execute(damage)
    reply = queryer.queryDB(payload(["TX.ELEDR"], "BOARD_1"))
    assert reply["code"] == code and words in reply["message"]
    run = subprocess.run([sys.executable, "-m", "vexcore.db", "--db", database, "list"], capture_output=True, text=True)
    assert run.returncode == (1 if code == service.UNKNOWN_CATEGORY else 0) and run.stderr == ""
    assert ("DAMAGED: 4 of 6 entries" in run.stdout) == (code == service.UNKNOWN_CATEGORY)
    assert "SN-A" in run.stdout and "27.5 GHz" in run.stdout and "2.1.0" in run.stdout


@pytest.mark.parametrize("where", ["missing-folder/tables.db", ".", "postgresql://vexcore:%s@127.0.0.1:1/x" % PASSWORD])
def test_unreachable_database_answers_with_a_string_without_password(tmp_path, where):
    reply = service.DBQueryer("calibration", where if "://" in where else str(tmp_path / where)).queryDB(
        {"query": ["VER"]})
    assert isinstance(reply, str) and "unreachable" in reply and PASSWORD not in reply
    if "://" in where:
        assert "vexcore:***@127.0.0.1:1/x" in reply
        run = subprocess.run([sys.executable, "-m", "vexcore.db", "--db", where, "list"],
                             capture_output=True, text=True)
        assert run.returncode == 2 and len(run.stderr.splitlines()) == 1 and PASSWORD not in run.stderr


def test_beam_store_keeps_tables_per_frequency_and_kit(database):
    store = BeamTableStore("SN-A", database)
    table = store("_load", freq=28.0, aakit="KIT").RetData
    assert (table["SN"], table["FREQ"], table["AAKIT_NAME"], table["TX"], table["RX"]) == ("SN-A", 28.0, "KIT", {}, {})
    table["TX"]["1"] = {"beam_description": "boresight", "beam_type": 0}
    assert store("saveToBeamTableFile").RetCode == RetCode.OK          # saves the table it handed out
    assert store("_load", freq=28.0, aakit="OTHER").RetData["TX"] == {}
    fresh = BeamTableStore("SN-A", database)
    assert fresh("_load", freq=28, aakit="KIT").RetData["TX"]["1"]["beam_description"] == "boresight"
    assert fresh("_load", freq=27.5, aakit="KIT").RetData["TX"] == {}
    assert fresh("bogus").RetCode == RetCode.ERROR
    assert fresh("_load", freq=10 ** 400, aakit="KIT").RetCode == RetCode.ERROR_BF_BEAM_FILE
    with service.transaction(database) as db:
        db.execute("UPDATE beam_table SET content = 'x' WHERE aakit = 'KIT' AND frequency = 28")
    damaged = fresh("_load", freq=28, aakit="KIT")
    assert damaged.RetCode == RetCode.ERROR_BF_BEAM_FILE and "does not decode" in damaged.RetMsg


def test_a_guarded_beam_store_refuses_to_save_over_another_writers_table(database):
    with service.transaction(database) as db:           # a database from before the generations
        db.execute("DROP TABLE beam_table_generation")
    engines.close_engines()
    left, right = (BeamTableStore("SN-A", database, refuse_stale=True) for _ in range(2))
    for store in (left, right):
        store("_load", freq=28.0, aakit="KIT")
    assert left.generation_of(28, "KIT").RetData == 0 == right.generation
    left.table["TX"]["1"] = {"beam_description": "left"}
    assert left("saveToBeamTableFile").RetCode == RetCode.OK and left.generation == 1
    right.table["TX"]["1"] = {"beam_description": "right"}
    refused = right("saveToBeamTableFile")
    assert refused.RetCode == RetCode.ERROR_BF_BEAM_FILE and "changed by another writer" in refused.RetMsg
    assert right.stale and left("saveToBeamTableFile").RetCode == RetCode.OK     # left saves over its own
    last = BeamTableStore("SN-A", database)             # unguarded: the last writer wins, whole
    assert last("saveToBeamTableFile", new_table=right.table).RetCode == RetCode.OK
    assert last.generation_of(28.0, "KIT").RetData == 3 and BeamTableStore("SN-A", database)(
        "_load", freq=28, aakit="KIT").RetData["TX"]["1"] == {"beam_description": "right"}


def test_cli_refuses_badly_named_broken_and_missing_files_whole_and_lists(tmp_path, queryer, capsys):
    bad = tmp_path / "calibration.csv"
    bad.write_text("VER,2.1.0\nEND\n")
    run = subprocess.run([sys.executable, "-m", "vexcore.db", "import", str(bad)], capture_output=True, text=True)
    assert run.returncode == 1 and "{SN}_{Freq}GHz.csv" in run.stderr
    broken = tmp_path / os.path.basename(SAMPLE)
    broken.write_text(open(SAMPLE).read().replace("END\n", ""))
    assert db_command(["import", str(broken)]) == 1           # in this process, so that coverage sees the parse
    assert "ERROR_BF_CALI_PARSE: cali file is broken" in capsys.readouterr().err
    with service.transaction() as db:
        assert [sn for sn, _, _ in service.calibration_index(db)] == ["SN-A", "SN-A"]      # nothing half-stored
    run = subprocess.run([sys.executable, "-m", "vexcore.db", "import", SAMPLE], capture_output=True, text=True)
    assert run.stdout == "imported %s: K5350R019-28 at 28 GHz into %s\n" % (SAMPLE, service.shown_name())
    assert PASSWORD not in run.stdout and run.returncode == 0 and ("***" in run.stdout) == ("postgresql" in run.stdout)
    missing = str(tmp_path / "SN-A_28GHz.csv")
    run = subprocess.run([sys.executable, "-m", "vexcore.db", "import", missing], capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (1, "refused %s: No such file or directory\n" % missing)


# ------------------------------------------- under load, through an outage ---
# Bounded: a few seconds per engine, every process on this machine, servers on loopback.

ROLES = [("open", 8, 6), ("import", 2, 4), ("save", 2, 12), ("kit", 2, 30)]      # role, processes, units each


def test_opens_imports_and_saves_at_once_lose_nothing(database, files_dir):
    shutil.copy(SAMPLE, files_dir)
    import_calibration_files([SAMPLE], db_path=database)
    env = dict(os.environ, VEXCORE_FILES_DIR=str(files_dir))
    reports, _ = run_processes(ROLES, database, SAMPLE, env, timeout=180)
    for role, _, count in ROLES:
        assert [(r["errors"], r["done"]) for r in reports[role]] == [([], count)] * len(reports[role]), role
    with service.transaction(database) as db:
        assert service.damaged_tables(db) == []
        assert service.calibration_index(db) == [("K5350R019-28", 28.0, "2.1.0")]
    marks = {beam["beam_description"] for beam in
             BeamTableStore("K5350R019-28", database)("_load", freq=28, aakit="KIT").RetData["TX"].values()}
    assert len(marks) == 1 and marks.pop().endswith("-11")     # one writer's last table, whole
    kits = AAKitStore(database).list_kits(9, 1, [9]).RetData
    assert len(kits) == 60 and kits["kit1-29"]["OFFSET_TX"] == [29]
    if "://" not in database:
        with sqlite3.connect(database) as raw:
            assert raw.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


def test_queries_during_a_server_outage_fail_cleanly_and_recover(tm, pg_server, files_dir, monkeypatch):
    database = pg_server.url_for_schema("outage")
    import_calibration_files([SAMPLE], db_path=database)
    monkeypatch.setenv("VEXCORE_DB", database)
    manager = tm.CalibrationTableManager("K5350R019-28", 28, tm.fake_rf_layout, web_client_id="1")
    before = manager.getDR().RetData
    pg_server.stop()
    time.sleep(service.FRESH_S)      # until then the process answers from its copy of the table
    try:
        during = [manager.getDR(), manager.getCOMDR()]
        assert [(r.RetCode, r.RetMsg) for r in during] == [(RetCode.ERROR_DB_SERVER, "DB server connection error")] * 2
        reply = service.DBQueryer("calibration").queryDB({"sn": "K5350R019-28", "frequency": 28, "query": ["VER"]})
        assert reply.startswith("table database unreachable: postgresql://vexcore:***@127.0.0.1")
    finally:
        pg_server.start()
    assert manager.getDR().RetData == before and manager.getCOMDR().RetCode == RetCode.OK
