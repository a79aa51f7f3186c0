#!/usr/bin/env python3
"""Start-up benchmark: the launcher against a bare WebKitGTK window.

Both show the offline page at the same size on their own X server (Xvfb), in
turns, several rounds in the same run. For each start it measures the time
from the start of the process to the page on screen (the heading's pixels
appear), and the memory of the process with its WebKit helper processes
(proportional set size, PSS, and resident set size, RSS, summed over the
process group) once the page has settled. It prints the medians and the
ratios launcher / bare window; the goal is at most 1.1 for both.

With --leftovers N it compares the launcher with itself instead: once on a
data folder holding what a killed install leaves (a staging folder of N empty
files, 300,000 by default) and once on an empty one, and prints the ratio
with / without; the goal is at most 1.1, however large the leftovers.

Run as root it puts itself in a private network namespace first, so that the
launcher's store probe and update check reach nothing outside.

usage: startup.py LAUNCHER BARE_WINDOW UI_FOLDER [ROUNDS] [--leftovers [N]]
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# Where the heading "You're offline" is drawn in a 1280×800 window at 0,0.
HEADING = "560x70+360+120"


def in_private_network():
    if os.geteuid() != 0 or os.environ.get("KARVO_BENCH_NAMESPACE") == "1":
        return
    os.environ["KARVO_BENCH_NAMESPACE"] = "1"
    os.execvp("unshare", ["unshare", "--net", sys.executable, *sys.argv])


def start_x_server():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as pipe:
        display = ":" + pipe.readline().strip()
    return xvfb, display


def heading_drawn(env):
    """True once the heading's area holds more than a handful of colours."""
    shot = subprocess.run(["import", "-window", "root", "-crop", HEADING, "-format", "%k", "info:"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        return int(shot.stdout.decode().strip() or "0") > 8
    except ValueError:
        return False


def group_memory(pgid):
    """PSS and RSS in KiB, summed over the processes of the group."""
    pss = rss = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[2]) != pgid:
                continue
            with open(f"/proc/{entry}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return pss, rss


IDENTIFIER = "gg.karvo.store"


def make_leftovers(data_home, files):
    """A killed install's staging folder: `files` empty files, 1,000 a folder."""
    staging = os.path.join(data_home, IDENTIFIER, "games", "nova", ".staging")
    for number in range(files):
        if number % 1000 == 0:
            folder = os.path.join(staging, "data", str(number // 1000))
            os.makedirs(folder)
        os.close(os.open(os.path.join(folder, f"{number}.pck"), os.O_WRONLY | os.O_CREAT, 0o644))
    os.sync()  # the launcher's start, not the writing back of these, is measured


def measure(command, env):
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        deadline = started + 120
        while not heading_drawn(env):
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError(f"{command[0]} did not show the page")
            time.sleep(0.02)
        elapsed = time.monotonic() - started
        time.sleep(3)  # let the page and the helper processes settle
        pss, rss = group_memory(process.pid)
        return elapsed, pss, rss
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def main():
    args = sys.argv[1:]
    leftovers = 0
    if "--leftovers" in args:
        at = args.index("--leftovers")
        given = args[at + 1:at + 2]
        leftovers = int(given[0]) if given and given[0].isdigit() else 300000
        del args[at:at + 1 + (1 if given and given[0].isdigit() else 0)]
    if len(args) not in (3, 4):
        sys.exit(__doc__)
    in_private_network()
    launcher, bare, ui = args[:3]
    rounds = int(args[3]) if len(args) == 4 else 7
    subjects = {"launcher": ([launcher], 0), "bare window": ([bare, ui], 0)}
    if leftovers:
        subjects = {"launcher": ([launcher], 0), "with leftovers": ([launcher], leftovers)}
    if os.environ.get("KARVO_BENCH_NAMESPACE") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)

    home = tempfile.mkdtemp(prefix="karvo-startup-bench-")
    xvfb, display = start_x_server()
    try:
        results = {name: [] for name in subjects}
        names = list(subjects)
        for round_number in range(rounds):
            for name in names if round_number % 2 == 0 else reversed(names):
                # A fresh home each time: nothing cached from the previous start.
                run_home = tempfile.mkdtemp(dir=home)
                env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display, "HOME": run_home,
                       "XDG_DATA_HOME": run_home + "/data", "XDG_CONFIG_HOME": run_home + "/config",
                       "XDG_CACHE_HOME": run_home + "/cache", "NO_AT_BRIDGE": "1",
                       "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + run_home + "/no-bus",
                       "KARVO_STORE_URL": "https://127.0.0.1:1/"}
                command, files = subjects[name]
                if files:
                    make_leftovers(env["XDG_DATA_HOME"], files)
                results[name].append(measure(command, env))

        print(f"start-up to the offline page, {rounds} rounds (medians)")
        medians = {}
        for name, runs in results.items():
            medians[name] = [statistics.median(run[i] for run in runs) for i in range(3)]
            seconds, pss, rss = medians[name]
            print(f"  {name:14} {seconds:6.2f} s   PSS {pss / 1024:7.1f} MiB   RSS {rss / 1024:7.1f} MiB")
        if leftovers:
            ratio = medians["with leftovers"][0] / medians["launcher"][0]
            print(f"ratio with / without the leftovers of a killed install ({leftovers} files): time {ratio:.2f} "
                  "(goal: at most 1.1)")
            return
        ours, reference = medians["launcher"], medians["bare window"]
        print(f"ratio launcher / bare window: time {ours[0] / reference[0]:.2f}, "
              f"PSS {ours[1] / reference[1]:.2f}, RSS {ours[2] / reference[2]:.2f} (goal: at most 1.1)")
    finally:
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
