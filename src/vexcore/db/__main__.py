"""Command line of the table database: python -m vexcore.db import FILE... | list | migrate"""

import argparse
import sys

from vexcore.db import QRVDBQueryer
from vexcore.db.engine import Location, database_name
from vexcore.db.QRVDBQueryer import DatabaseError
from vexcore.db.upload import UploadError, import_calibration_files


def _layout(text):
    try:
        values = tuple(int(part) for part in text.split(","))
    except ValueError:
        values = ()
    if len(values) != 3 or min(values) < 1:
        raise argparse.ArgumentTypeError("layout must be BOARDS,ICS,CHANNELS, for example 4,1,4")
    return values


def _parser():
    parser = argparse.ArgumentParser(prog="python -m vexcore.db", description=__doc__.splitlines()[0])
    parser.add_argument(
        "--db",
        help="database: a file, sqlite:///FILE or postgresql://USER:PASSWORD@HOST:PORT/DB "
        "(default: $VEXCORE_DB, else the SDK files directory's vexcore_tables.db)",
    )
    commands = parser.add_subparsers(dest="command", required=True)
    upload = commands.add_parser("import", help="parse calibration CSV files and store them")
    upload.add_argument("files", nargs="+", metavar="FILE", help="calibration files named {SN}_{Freq}GHz.csv")
    upload.add_argument("--layout", type=_layout, help="BOARDS,ICS,CHANNELS (default: read from each file)")
    commands.add_parser("list", help="list the stored calibration tables")
    commands.add_parser("migrate", help="bring a database of an earlier release to the current layout")
    return parser


def _import(args):
    failed = 0
    where = QRVDBQueryer.shown_name(args.db)
    for path in args.files:
        try:
            ((sn, frequency),) = import_calibration_files([path], args.layout, args.db)
            print("imported %s: %s at %g GHz into %s" % (path, sn, frequency, where))
        except UploadError as error:
            failed += 1
            print("refused %s" % error, file=sys.stderr)
    return 1 if failed else 0


def _list(args):
    with QRVDBQueryer.transaction(args.db) as db:
        rows = QRVDBQueryer.calibration_index(db)
        damaged = {
            (sn, frequency): (found, expected) for sn, frequency, found, expected in QRVDBQueryer.damaged_tables(db)
        }
    if not rows:
        print("no calibration tables in %s" % QRVDBQueryer.shown_name(args.db))
    for sn, frequency, version in rows:
        line = "%-24s %8g GHz  version %s" % (sn, frequency, version)
        if (sn, frequency) in damaged:
            line += "  DAMAGED: %d of %d entries" % damaged[(sn, frequency)]
        print(line)
    return 1 if damaged else 0


def _migrate(args):
    with QRVDBQueryer.transaction(args.db):
        pass  # opening the database checks its layout and upgrades it
    engine = QRVDBQueryer.open_engine(args.db)
    print("%s: %s" % (engine.location.shown, engine.schema_note))
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    command = {"import": _import, "list": _list, "migrate": _migrate}[args.command]
    try:
        return command(args)
    except DatabaseError as error:
        print("table database unreachable: %s" % error, file=sys.stderr)
        return 2
    except Exception as error:  # one line for the user, never a traceback
        where = Location(database_name(args.db))
        print("%s: %s: %s" % (where.shown, type(error).__name__, where.scrub(error)), file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
