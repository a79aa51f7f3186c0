"""Start-up states that other runs, other programs and the desktop leave
behind. Each row prepares one, starts the program, waits for its window, ends
it with a signal as a logout or Ctrl+C does, and checks that it ended as a
closed window ends it: status 0, and a .window-state.json that is a regular
file holding a size that fits the screen; and that nothing was written in the
folder it was started from."""

import json
import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import harness

SCREEN = (1600, 1000)  # the harness's Xvfb screen
BUILT = (1280, 800)  # the window's size when nothing is saved


# Far above what the program and the X server take for one window; a size
# that no screen has, or a file read forever, passes it in seconds.
MEMORY_BOUND = 1536 * 1024 * 1024


def resident_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except FileNotFoundError:
        pass
    return 0


def state_file(desktop):
    return desktop.path("config", harness.IDENTIFIER, ".window-state.json")


def saved_state(width, height):
    def prepare(desktop):
        os.makedirs(os.path.dirname(state_file(desktop)), exist_ok=True)
        with open(state_file(desktop), "w") as state:
            json.dump({"main": {"width": width, "height": height, "x": 0, "y": 0, "maximized": False,
                                "visible": True, "decorated": True, "fullscreen": False}}, state)
    return prepare


def fifo_state(desktop):
    os.makedirs(os.path.dirname(state_file(desktop)), exist_ok=True)
    os.mkfifo(state_file(desktop))


def device_state(desktop):
    os.makedirs(os.path.dirname(state_file(desktop)), exist_ok=True)
    os.symlink("/dev/zero", state_file(desktop))


def nothing(desktop):
    pass


RELATIVE_FOLDERS = {"XDG_DATA_HOME": "rel/data", "XDG_CACHE_HOME": "rel/cache"}

# what, preparation, environment, started through, signals it was given
# ignored (sent first: it must live on), signal that ends it, size on screen
# and saved.
CASES = [
    ("a window-state file linked to a device", device_state, {}, (), [], signal.SIGINT, BUILT),
    ("a FIFO as the window-state file", fifo_state, {}, (), [], signal.SIGHUP, BUILT),
    ("a saved size of 100000x100000", saved_state(100000, 100000), {}, (), [], signal.SIGTERM, SCREEN),
    ("a saved size of 7680x4320", saved_state(7680, 4320), {}, (), [], signal.SIGHUP, SCREEN),
    ("relative XDG_DATA_HOME and XDG_CACHE_HOME", nothing, RELATIVE_FOLDERS, (), [], signal.SIGTERM, BUILT),
    ("SIGHUP ignored at start, as under nohup", nothing, {}, ("nohup",), [signal.SIGHUP], signal.SIGTERM, BUILT),
]


def setUpModule():
    harness.enter_private_network()


class StartupStates(unittest.TestCase):
    def test_each_state_gives_a_window_and_a_clean_exit(self):
        for what, prepare, env, wrapper, ignored, ending, size in CASES:
            with self.subTest(what):
                self.check_state(prepare, env, wrapper, ignored, ending, size)

    def check_state(self, prepare, env, wrapper, ignored, ending, size):
        desktop = harness.Desktop()
        try:
            self.run_state(desktop, prepare, env, wrapper, ignored, ending, size)
        finally:
            desktop.close()

    def run_state(self, desktop, prepare, env, wrapper, ignored, ending, size):
        prepare(desktop)
        started_in = tempfile.mkdtemp(prefix="working-folder-", dir=desktop.dir)
        launcher = desktop.start_launcher(env=env, cwd=started_in, wrapper=wrapper)
        x_server = desktop.processes[0][0]

        def window():
            if launcher.poll() is not None:
                self.fail(f"the program ended with status {launcher.returncode}: {desktop.log_of(launcher)}")
            for process in (launcher, x_server):
                self.assertLess(resident_bytes(process.pid), MEMORY_BOUND, f"{process.args[0]} keeps growing")
            return desktop.windows()

        [shown] = harness.wait_until(window, 60, what="the window")
        geometry = desktop.x("xdotool", "getwindowgeometry", str(shown))
        self.assertIn("Geometry: %dx%d" % size, geometry)

        for given in ignored:
            launcher.send_signal(given)
            time.sleep(2)
            self.assertIsNone(launcher.poll(), f"the program ended on {given.name}, which it was given ignored")
        launcher.send_signal(ending)
        try:
            status = launcher.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = "still running"
        self.assertEqual(os.listdir(started_in), [], "written in the folder the program was started from")
        self.assertEqual(status, 0, desktop.log_of(launcher))

        self.assertTrue(stat.S_ISREG(os.lstat(state_file(desktop)).st_mode))
        with open(state_file(desktop)) as state:
            saved = json.load(state)["main"]
        self.assertEqual((saved["width"], saved["height"]), size)
        self.assertEqual(os.listdir(os.path.dirname(state_file(desktop))), [".window-state.json"])


if __name__ == "__main__":
    unittest.main()
