#!/usr/bin/python3
"""What a user might write instead of bench-host: poll the meters of a few
serial lines with pymodbus, a thread per line, once an interval, and commit
each reading to SQLite as its own row. Plain Python, as it would be written,
with nothing tuned down: SQLite's defaults, one commit a reading.

    pymodbus_poller.py --history FILE --port PTY --port PTY --units 1,2,3,4
"""
import argparse
import json
import sqlite3
import threading
import time

from pymodbus.client import ModbusSerialClient

FIRST_REGISTER = 25
REGISTER_COUNT = 58


def poll_line(port, units, interval, history):
    client = ModbusSerialClient(port=port, baudrate=9600, timeout=1)
    client.connect()
    db = sqlite3.connect(history)
    next_cycle = time.monotonic()
    while True:
        for unit in units:
            answer = client.read_holding_registers(FIRST_REGISTER, REGISTER_COUNT, slave=unit)
            if answer.isError():
                continue
            db.execute("INSERT INTO reading (at, port, unit, registers) VALUES (?, ?, ?, ?)",
                       (time.time(), port, unit, json.dumps(answer.registers)))
            db.commit()
        next_cycle += interval
        time.sleep(max(0.0, next_cycle - time.monotonic()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", action="append", required=True, help="a line's serial port (repeatable)")
    parser.add_argument("--units", default="1", help="the unit ids on each line, e.g. 1,2,3,4")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds from one cycle to the next")
    parser.add_argument("--history", required=True, help="the SQLite file the readings go to")
    args = parser.parse_args()
    units = [int(unit) for unit in args.units.split(",")]
    db = sqlite3.connect(args.history)
    db.execute("CREATE TABLE IF NOT EXISTS reading (at REAL, port TEXT, unit INTEGER, registers TEXT)")
    db.commit()
    db.close()
    lines = [threading.Thread(target=poll_line, args=(port, units, args.interval, args.history), daemon=True)
             for port in args.port]
    for line in lines:
        line.start()
    for line in lines:
        line.join()


if __name__ == "__main__":
    main()
