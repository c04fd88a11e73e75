"""The table database under load and through a server outage, on each engine.

Bounded: a few seconds per engine, every process on this machine, servers on loopback.
"""
import os
import shutil
import sqlite3
import time

from db_load_worker import run_processes

import vexcore.samples as samples
from vexcore.db import QRVDBQueryer as service
from vexcore.db.upload import import_calibration_files
from vexcore.db.web_tables import BeamTableStore
from vexcore.QRVPublic import RetCode

SAMPLE = os.path.join(samples.HERE, "files", samples.CALIBRATION_FILE)
ROLES = [("open", 8, 6), ("import", 2, 4), ("save", 2, 12)]      # role, processes, units each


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
