#!/usr/bin/python3
"""A one-shot poll's processor time: bench-host --polls 1 beside mbpoll
asking a meter-sim pseudo-terminal for the same 58 registers once.

    bench/oneshot_bench.py BUILD_DIR [ROUNDS]

Each program is started with posix_spawn, which copies no page of this
interpreter into the child, in rounds that take turns; the child's user
and system time from wait4, medians with their ranges. Beside them, the
floor of any C++ program that links what bench-host must: one that does
nothing, built here with libstdc++, jsoncpp and libmodbus. Needs mbpoll
(Debian: mbpoll) and a C++ compiler.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile


def cost(args):
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        pid = os.posix_spawn(args[0], args, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    finally:
        os.close(devnull)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(args)} failed: exit status {os.waitstatus_to_exitcode(status)}")
    return (usage.ru_utime + usage.ru_stime) * 1e3, usage.ru_minflt


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 101
    mbpoll = shutil.which("mbpoll")
    if mbpoll is None:
        sys.exit("oneshot_bench: needs mbpoll (Debian: mbpoll)")
    scratch = tempfile.TemporaryDirectory()
    floor = os.path.join(scratch.name, "nothing")
    subprocess.run(["c++", "-O2", "-x", "c++", "-", "-o", floor, "-Wl,--no-as-needed", "-ljsoncpp", "-lmodbus"],
                   input="int main() {}\n", text=True, check=True)
    sim = subprocess.Popen([os.path.join(build, "meter-sim")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True)
    try:
        port = sim.stdout.readline().strip()
        if not port:
            sys.exit("oneshot_bench: meter-sim named no pseudo-terminal")
        bench_host = os.path.join(build, "bench-host")
        cases = {
            "/bin/true": ["/bin/true"],
            "C++, nothing, with libstdc++, jsoncpp and libmodbus": [floor],
            "mbpoll -1": [mbpoll, "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-r", "26", "-c", "58", "-1",
                          "-t", "4", "-q", port],
            "bench-host --version": [bench_host, "--version"],
            "bench-host --polls 1": [bench_host, "--port", port, "--polls", "1"],
            "bench-host --polls 1 --stdout off": [bench_host, "--port", port, "--polls", "1", "--stdout", "off"],
        }
        figures = {name: [] for name in cases}
        for _ in range(rounds):
            for name, args in cases.items():
                figures[name].append(cost(args))
    finally:
        os.kill(sim.pid, signal.SIGTERM)
        sim.wait()
        scratch.cleanup()
    print(f"| program ({rounds} runs each) | processor time | range | minor page faults |")
    print("|---|---|---|---|")
    medians = {}
    for name, runs in figures.items():
        times = [time for time, _ in runs]
        medians[name] = statistics.median(times)
        faults = statistics.median(faults for _, faults in runs)
        print(f"| `{name}` | {medians[name]:.2f} ms | {min(times):.2f}–{max(times):.2f} | {faults:.0f} |")
    print(f"\nbench-host --polls 1 / mbpoll: {medians['bench-host --polls 1'] / medians['mbpoll -1']:.2f}")


if __name__ == "__main__":
    main()
