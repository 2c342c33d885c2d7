#!/usr/bin/env python3
"""The installed service as its unit runs it, where no service manager
does: the unit's own ExecStart and ExecReload lines, run with a
NOTIFY_SOCKET this script listens on as systemd would. It expects READY with
the site's STATUS and WATCHDOG, RELOADING and READY around a reload, and a
file at fault refused by ExecReload's check with exit code 2 and seen in the
STATUS of the READY that follows. Exit code 0 when all was heard.

    as_the_unit_runs_it.py UNIT_FILE SITE_FILE STATE_FOLDER
"""
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time


def unit_lines(unit, key):
    with open(unit, encoding="utf-8") as file:
        return [line.split("=", 1)[1].strip() for line in file if line.startswith(key + "=")]


def main():
    unit, site, state = sys.argv[1:4]
    # The unit's own command lines, its state folder made here.
    def command(line):
        return [word.replace("/var/lib/bench-host", state) for word in shlex.split(line)]
    start = command(unit_lines(unit, "ExecStart")[0])
    check = command(unit_lines(unit, "ExecReload")[0])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "notify")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(path)
        heard = []

        def hear(text, within=30):
            until = time.monotonic() + within
            while time.monotonic() < until:
                listener.settimeout(max(0.01, until - time.monotonic()))
                try:
                    message = listener.recv(4096).decode()
                except socket.timeout:
                    break
                heard.append(message)
                if text in message:
                    return message
            sys.exit(f"never heard {text!r}; heard {heard}")

        environment = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="2000000")
        service = subprocess.Popen(start, env=environment, stderr=subprocess.PIPE, text=True)
        try:
            ready = hear("READY=1")
            if "STATUS=1 meter" not in ready:
                sys.exit(f"READY without the site's status: {ready!r}")
            hear("WATCHDOG=1")
            # A reload as the unit makes one: check, then the signal.
            if subprocess.run(check).returncode != 0:
                sys.exit("ExecReload's check refuses the site that runs")
            service.send_signal(signal.SIGHUP)
            hear("RELOADING=1")
            hear("READY=1")
            with open(site, encoding="utf-8") as file:
                good = file.read()
            with open(site, "w", encoding="utf-8") as file:
                file.write('{"lines": [{"meters": [{"unit": 1, "dataid": 7}]}]}\n')
            refused = subprocess.run(check, stderr=subprocess.PIPE, text=True)
            if refused.returncode != 2 or "dataid" not in refused.stderr:
                sys.exit(f"ExecReload's check let a file at fault by: {refused.returncode} {refused.stderr}")
            # Signalled all the same (by hand, say): the run says so too.
            service.send_signal(signal.SIGHUP)
            hear("RELOADING=1")
            if "the site was not read again" not in hear("READY=1"):
                sys.exit(f"the refusal is not in the status: {heard[-1]!r}")
            with open(site, "w", encoding="utf-8") as file:
                file.write(good)
            service.send_signal(signal.SIGTERM)
            hear("STOPPING=1")
            if service.wait(30) != 0:
                sys.exit(f"the service ended with {service.returncode}: {service.stderr.read()}")
        finally:
            if service.poll() is None:
                service.kill()
    print("READY, WATCHDOG, RELOADING and READY, a refused reload and STOPPING heard", file=sys.stderr)


if __name__ == "__main__":
    main()
