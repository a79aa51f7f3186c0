"""Start-up states that other runs, other programs, a broken disk and the
desktop leave behind. Each row prepares one, starts the program, waits for
its window, checks what must follow (an install, a second copy), ends it with
a signal as a logout or Ctrl+C does, and checks that it ended as a closed
window ends it: status 0, and a .window-state.json that is a regular file
holding a size that fits the screen; and that nothing was written in the
folder it was started from."""

import dataclasses
import glob
import json
import os
import signal
import stat
import subprocess
import tempfile
import time
import typing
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


def library_file(desktop):
    return os.path.join(desktop.data_root(), "library.json")


def fifo_library(desktop):
    os.makedirs(desktop.data_root())
    os.mkfifo(library_file(desktop))


def fifo_library_stays(test, desktop, launcher):
    test.assertTrue(stat.S_ISFIFO(os.lstat(library_file(desktop)).st_mode))


DOWNLOAD_HOST = "downloads.karvo.gg"  # a subdomain of the store domain: allowed for downloads

# The local store page installs one game and reports how its job ended.
INSTALL_PAGE = """<!doctype html><meta charset="utf-8"><title>Store</title><body>Store<script>
const report = (what) => fetch("/report", { method: "POST", body: JSON.stringify(what) });
(async () => {
  try {
    await window.__bridge.invoke("install_game", { gameId: "nova", slug: "nova", title: "Nova", version: "2.0",
                                                   url: "https://%s/nova.x86_64" });
    for (;;) {
      const job = (await window.__bridge.invoke("install_status", {})).find((j) => j.gameId === "nova");
      if (job && !["downloading", "verifying", "extracting"].includes(job.phase))
        return report({ from: "install", job });
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  } catch (error) {
    report({ from: "install", error: String(error) });
  }
})();
</script></body></html>""" % DOWNLOAD_HOST


class LibraryWithABadByte:
    """A library whose one byte is not UTF-8, and a local store that installs
    a game over it: the old bytes must be kept."""

    def __init__(self):
        self.servers = []

    def __call__(self, desktop):
        harness.seed_library(desktop, {"starfall": "Starfall Tactics"})
        with open(library_file(desktop), "rb") as library:
            self.old_library = library.read().replace(b"Starfall", b"Star\xfffall")
        with open(library_file(desktop), "wb") as library:
            library.write(self.old_library)
        tls = harness.trust_test_authority([DOWNLOAD_HOST])
        harness.add_host_names("127.0.0.1", DOWNLOAD_HOST)
        downloads = harness.TestServer("127.0.0.1", port=443, tls=tls)
        downloads.pages["/nova.x86_64"] = ("application/octet-stream", "#!/bin/sh\nexit 0\n")
        self.store = harness.TestServer("127.0.0.1")
        self.store.pages["/"] = ("text/html", INSTALL_PAGE)
        self.servers = [downloads, self.store]
        return self.store.origin + "/"

    def then(self, test, desktop, launcher):
        report = self.store.report_from("install", timeout=90)
        test.assertEqual(report.get("job", {}).get("phase"), "done", report)
        with open(library_file(desktop)) as library:
            test.assertEqual(list(json.load(library)["games"]), ["nova"])
        [kept] = glob.glob(library_file(desktop) + ".unreadable-*")
        with open(kept, "rb") as old:
            test.assertEqual(old.read(), self.old_library)
        test.assertIn(f"Karvo Store could not read its library file; it is kept as {kept}\n",
                      desktop.log_of(launcher))

    def close(self):
        for server in self.servers:
            server.close()


def tree_of(folder):
    """Every path below `folder`, links not followed, with what it is."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = "link to " + os.readlink(path)
            elif os.path.isdir(path):
                found[relative] = "folder"
            else:
                with open(path, "rb") as file:
                    found[relative] = file.read()
    return found


class KilledInstall:
    """What installs killed with the launcher leave: their downloads and
    staging folders, some of them links out of the data folder, beside an
    installed game and files that are not the launcher's."""

    LEFTOVERS = ["tmp/starfall.part", "tmp/nova.part", "games/nova/.staging", "games/starfall/.staging"]

    def __call__(self, desktop):
        harness.seed_library(desktop, {"starfall": "Starfall Tactics"})
        root = desktop.data_root()
        self.outside = desktop.path("outside")
        os.makedirs(os.path.join(self.outside, "folder"))
        with open(os.path.join(self.outside, "precious.txt"), "w") as precious:
            precious.write("not the launcher's")
        os.makedirs(os.path.join(root, "tmp"))
        with open(os.path.join(root, "tmp", "starfall.part"), "wb") as partial:
            partial.write(b"PK\3\4" + bytes(4096))
        os.symlink(os.path.join(self.outside, "precious.txt"), os.path.join(root, "tmp", "nova.part"))
        with open(os.path.join(root, "tmp", "notes.txt"), "w") as notes:
            notes.write("not a download")
        os.makedirs(os.path.join(root, "games", "starfall", ".staging", "bin"))
        with open(os.path.join(root, "games", "starfall", ".staging", "bin", "game"), "w") as unpacked:
            unpacked.write("half unpacked")
        os.makedirs(os.path.join(root, "games", "nova"))
        os.symlink(os.path.join(self.outside, "folder"), os.path.join(root, "games", "nova", ".staging"))
        self.before = {name: tree_of(os.path.join(root, name)) for name in ("tmp", "games")}
        self.before_outside = tree_of(self.outside)
        with open(library_file(desktop), "rb") as library:
            self.library = library.read()

    def then(self, test, desktop, launcher):
        root = desktop.data_root()
        for leftover in self.LEFTOVERS:
            test.assertFalse(os.path.lexists(os.path.join(root, leftover)), leftover)
        for name, before in self.before.items():
            expected = {path: what for path, what in before.items()
                        if not any((os.path.join(name, path) + "/").startswith(leftover + "/")
                                   for leftover in self.LEFTOVERS)}
            test.assertEqual(tree_of(os.path.join(root, name)), expected)
        test.assertEqual(tree_of(self.outside), self.before_outside)
        with open(library_file(desktop), "rb") as library:
            test.assertEqual(library.read(), self.library)


class KilledInstallOnALinkedDisk:
    """A large library kept on another disk: `games` is a link there, and
    one game's folder a link to a third place. What installs killed with the
    launcher left behind those links goes, and nothing else there changes."""

    LEFTOVERS = ["games/starfall/.staging", "games/nova/.staging", "games/comet/.staging"]

    def __call__(self, desktop):
        harness.seed_library(desktop, {"starfall": "Starfall Tactics"})
        root = desktop.data_root()
        self.disk = desktop.path("other-disk")
        os.makedirs(self.disk)
        os.rename(os.path.join(root, "games"), os.path.join(self.disk, "games"))
        os.symlink(os.path.join(self.disk, "games"), os.path.join(root, "games"))
        os.makedirs(os.path.join(self.disk, "comet"))
        os.symlink(os.path.join(self.disk, "comet"), os.path.join(self.disk, "games", "comet"))
        for leftover in self.LEFTOVERS:
            for number in range(50):
                folder = os.path.join(root, leftover, "data", str(number % 5))
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, f"{number}.pck"), "wb") as unpacked:
                    unpacked.write(bytes(1024))
        self.before = tree_of(self.disk)

    def then(self, test, desktop, launcher):
        root = desktop.data_root()

        def gone():
            return not any(os.path.lexists(os.path.join(root, leftover)) for leftover in self.LEFTOVERS) and \
                not os.path.lexists(os.path.join(root, "games", ".removing"))

        harness.wait_until(gone, 30, what="the leftovers behind the links to go")
        # Seen from the other disk, comet's leftover lies in the third place.
        behind_links = self.LEFTOVERS[:2] + ["comet/.staging"]
        expected = {path: what for path, what in self.before.items()
                    if not any((path + "/").startswith(leftover + "/") for leftover in behind_links)}
        test.assertEqual(tree_of(self.disk), expected)
        test.assertTrue(os.path.islink(os.path.join(root, "games")))


def second_copy_ends(test, desktop, launcher):
    second = desktop.start_launcher(name="second")
    test.assertEqual(second.wait(timeout=60), 0)
    test.assertEqual(desktop.log_of(second), "Karvo Store is already running\n")
    test.assertEqual(len(desktop.windows()), 1)


@dataclasses.dataclass
class State:
    what: str
    # Prepares the folders; may answer the store address to start with.
    prepare: typing.Callable = nothing
    # What must follow once the window shows: then(test, desktop, launcher).
    then: typing.Callable = lambda test, desktop, launcher: None
    env: dict = dataclasses.field(default_factory=dict)
    bus: bool = True
    wrapper: tuple = ()  # the command the program is started through
    ignored: list = dataclasses.field(default_factory=list)  # sent first: it must live on
    ending: signal.Signals = signal.SIGTERM
    size: tuple = BUILT  # on screen and saved


RELATIVE_FOLDERS = {"XDG_DATA_HOME": "rel/data", "XDG_CACHE_HOME": "rel/cache"}
BAD_BYTE = LibraryWithABadByte()
KILLED_INSTALL = KilledInstall()
KILLED_ON_LINKED_DISK = KilledInstallOnALinkedDisk()

CASES = [
    State("a window-state file linked to a device", device_state, ending=signal.SIGINT),
    State("a FIFO as the window-state file", fifo_state, ending=signal.SIGHUP),
    State("a saved size of 100000x100000", saved_state(100000, 100000), size=SCREEN),
    State("a saved size of 7680x4320", saved_state(7680, 4320), ending=signal.SIGHUP, size=SCREEN),
    State("relative XDG_DATA_HOME and XDG_CACHE_HOME", env=RELATIVE_FOLDERS),
    State("SIGHUP ignored at start, as under nohup", wrapper=("nohup",), ignored=[signal.SIGHUP]),
    State("a FIFO library.json", fifo_library, fifo_library_stays),
    State("a library with a bad byte, then an install", BAD_BYTE, BAD_BYTE.then),
    State("two copies without a session bus", then=second_copy_ends, bus=False),
    State("the leftovers of installs killed with the launcher", KILLED_INSTALL, KILLED_INSTALL.then),
    State("leftovers behind a linked games folder and a linked game folder", KILLED_ON_LINKED_DISK,
          KILLED_ON_LINKED_DISK.then),
]


def setUpModule():
    harness.enter_private_network()


class StartupStates(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        BAD_BYTE.close()

    def test_each_state_gives_a_window_and_a_clean_exit(self):
        for state in CASES:
            with self.subTest(state.what):
                desktop = harness.Desktop(bus=state.bus)
                try:
                    self.run_state(desktop, state)
                finally:
                    desktop.close()

    def run_state(self, desktop, state):
        store_url = state.prepare(desktop) or "https://127.0.0.1:1/"
        started_in = tempfile.mkdtemp(prefix="working-folder-", dir=desktop.dir)
        launcher = desktop.start_launcher(store_url=store_url, env=state.env, cwd=started_in,
                                          wrapper=state.wrapper)
        x_server = desktop.processes[0][0]

        def window():
            if launcher.poll() is not None:
                self.fail(f"the program ended with status {launcher.returncode}: {desktop.log_of(launcher)}")
            for process in (launcher, x_server):
                self.assertLess(resident_bytes(process.pid), MEMORY_BOUND, f"{process.args[0]} keeps growing")
            return desktop.windows()

        [shown] = harness.wait_until(window, 60, what="the window")
        geometry = desktop.x("xdotool", "getwindowgeometry", str(shown))
        self.assertIn("Geometry: %dx%d" % state.size, geometry)
        state.then(self, desktop, launcher)
        self.assertIsNone(launcher.poll())

        for given in state.ignored:
            launcher.send_signal(given)
            time.sleep(2)
            self.assertIsNone(launcher.poll(), f"the program ended on {given.name}, which it was given ignored")
        launcher.send_signal(state.ending)
        try:
            status = launcher.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = "still running"
        self.assertEqual(os.listdir(started_in), [], "written in the folder the program was started from")
        self.assertEqual(status, 0, desktop.log_of(launcher))

        self.assertTrue(stat.S_ISREG(os.lstat(state_file(desktop)).st_mode))
        with open(state_file(desktop)) as written:
            saved = json.load(written)["main"]
        self.assertEqual((saved["width"], saved["height"]), state.size)
        self.assertEqual(os.listdir(os.path.dirname(state_file(desktop))), [".window-state.json"])


if __name__ == "__main__":
    unittest.main()
