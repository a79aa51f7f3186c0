"""The launcher updates itself in the real window: a store page asks it to
install a newer build, it downloads the package from the update server (the
real endpoint's name, answered on 127.0.0.1 inside the test's namespace),
verifies the minisign signature against its compiled-in test key, replaces its
AppImage file and comes back running the new file, which collects the
children of the old one (a game it started, the web engine's helpers) as they
end."""

import json
import os
import signal
import ssl
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

import harness
import https_server

SECRET_KEY = os.environ.get("KARVO_UPDATE_SECRET_KEY", "")
SILENT_PROGRAM = os.environ.get("KARVO_SILENT_PROGRAM", "")  # runs without end and shows no window
ENDPOINT = urllib.parse.urlsplit(os.environ.get("KARVO_UPDATE_ENDPOINT", ""))
PACKAGE_HOST = "cdn." + ENDPOINT.hostname
MARK = b"\nKARVO-NEW-BUILD-0.2.0\n"  # trailing bytes after an ELF image do not change how it runs


def setUpModule():
    global UPDATES
    harness.enter_private_network()
    if SECRET_KEY and ENDPOINT.hostname:
        UPDATES = UpdateServer(tempfile.mkdtemp(prefix="karvo-update-server-"))


def tearDownModule():
    if UPDATES:
        UPDATES.close()


UPDATES = None


def base64(data):
    import base64 as b64
    return b64.b64encode(data).decode()


class UpdateServer:
    """HTTPS on 127.0.0.1:443 for the endpoint's host and the package host,
    trusted through the test authority bound over the system's CA bundle."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.routes = os.path.join(folder, "routes.json")
        self.log = os.path.join(folder, "requests.log")
        open(self.log, "w").close()
        cert, key = https_server.make_certificates(folder, [ENDPOINT.hostname, PACKAGE_HOST])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd = https_server.Server(("127.0.0.1", 443), https_server.Handler)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True, do_handshake_on_connect=False)
        self.httpd.routes_file = self.routes
        self.httpd.log_file = self.log
        self.httpd.log_lock = threading.Lock()
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        with open("/etc/hosts", "a") as hosts:
            hosts.write(f"127.0.0.1 {ENDPOINT.hostname} {PACKAGE_HOST}\n")
        harness.run("mount", "--bind", os.path.join(folder, "ca.pem"), "/etc/ssl/certs/ca-certificates.crt")

    def serve(self, table):
        """Answers the paths of `table` from now on, with no request logged yet."""
        with self.httpd.log_lock, open(self.log, "w"):
            pass
        with open(self.routes + ".tmp", "w") as f:
            json.dump(table, f)
        os.replace(self.routes + ".tmp", self.routes)

    def requested(self, path):
        with open(self.log) as log:
            return any(json.loads(line)["path"] == path for line in log)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# The page runs its commands ([name, arguments]) one after the other and
# reports the last one's answer, or the first error, with a synchronous
# request, so that an answer that comes just before the restart still reaches
# the test.
STORE_PAGE = """<!doctype html><meta charset="utf-8"><title>Store</title><body>Store
<script>
const commands = %s;
const report = (what) => {
  const request = new XMLHttpRequest();
  request.open("POST", "/report", false);
  request.send(JSON.stringify(what));
};
window.addEventListener("load", async () => {
  let command = "";
  try {
    let answer = null;
    for (const [name, args] of commands) {
      command = name;
      answer = await window.__bridge.invoke(name, args);
    }
    report({command, answer});
  } catch (error) {
    report({command, error});
  }
});
</script>"""


def store_page(*commands):
    return ("text/html", STORE_PAGE % json.dumps([[name, args] for name, args in commands]))


def process(pid):
    """Process `pid` as (pid, start time, state); None when there is none."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return None
    return (pid, fields[19], fields[0])


def children_of(pid):
    """The children of process `pid`, as process() gives each."""
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                listing = listed.read().split()
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        children += [child for child in map(process, map(int, listing)) if child]  # none: collected meanwhile
    return children


def read(path):
    with open(path, "rb") as f:
        return f.read()


def running(program):
    """The processes that run `program` now."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == program:
                found.append(int(pid))
        except OSError:
            pass
    return found


def end_group(group):
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def install_program(path, content=None):
    """The launcher's program at `path` (a copy of the build, or `content`)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(read(harness.LAUNCHER) if content is None else content)
    os.chmod(path, 0o755)


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        if not SECRET_KEY or not ENDPOINT.hostname:
            self.skipTest("run through CTest, which builds the program with the test key")
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        self.updates = UPDATES
        self.launcher_build = harness.LAUNCHER
        self.addCleanup(setattr, harness, "LAUNCHER", self.launcher_build)

    def publish(self, package_bytes, delay=1.5):
        """Announces version 0.2.0 with `package_bytes` as its package, signed
        with the test key."""
        package = self.desktop.path("package.AppImage")
        with open(package, "wb") as f:
            f.write(package_bytes)
        harness.run("minisign", "-S", "-s", SECRET_KEY, "-m", package, "-x", package + ".minisig",
                    "-t", "timestamp:1\tversion:v0.2.0")
        manifest = {"version": "0.2.0", "notes": "A newer build",
                    "platforms": {"linux-x86_64-appimage": {
                        "url": f"https://{PACKAGE_HOST}/store/Karvo_Store.AppImage",
                        "signature": base64(read(package + ".minisig"))}}}
        self.updates.serve({
            ENDPOINT.path: {"status": 200, "body": json.dumps(manifest),
                            "headers": [["Content-Type", "application/json"]]},
            "/store/Karvo_Store.AppImage": {"status": 200, "body_file": package, "delay": delay},
        })

    def mount_image(self, name, image=None):
        """A file system mounted at a folder of its own, with the launcher's
        program inside: as the AppImage runtime mounts `image`, which the
        mount list then names as its source, or, without an image, a disk of
        its own (a USB stick, say)."""
        mount = self.desktop.path(".mount_" + name)
        os.makedirs(mount)
        harness.run("mount", "-t", "tmpfs", image or "tmpfs", mount)
        self.addCleanup(harness.run, "umount", "-l", mount, check=False)
        install_program(os.path.join(mount, "usr", "bin", "karvo-store"))
        return mount

    def start_updating(self, program, env, commands_before=()):
        """Starts the launcher from `program` on a store page that installs
        the update; answers the store and the launcher's process once the
        package has been asked for, with the store page now asking only
        check_app_update."""
        store = harness.TestServer(pages={"/": store_page(*commands_before, ("install_app_update", {}))})
        self.addCleanup(store.close)
        harness.LAUNCHER = program
        launcher = self.desktop.start_launcher(store_url=store.origin + "/", env=env)
        harness.wait_until(lambda: self.updates.requested("/store/Karvo_Store.AppImage"), 60,
                           what="the package download")
        store.pages["/"] = store_page(("check_app_update", {}))
        return store, launcher

    def expect_back(self, store, launcher, program, content):
        """The same process runs `program` again, holding `content`, alone in
        its folder, and answers the store page."""
        back = store.report(timeout=90)
        # A successful installation never answers: the first report is the
        # restarted launcher's.
        self.assertEqual(back["command"], "check_app_update", f"install_app_update answered: {back}")
        self.assertNotIn("error", back, back)
        self.assertEqual(back["answer"]["current"], "0.1.0")
        # The same process (the restart replaces the program image) now runs
        # `program`, which is executable as before.
        self.assertIsNone(launcher.poll(), self.desktop.log_of(launcher))
        self.assertEqual(os.readlink(f"/proc/{launcher.pid}/exe"), program)
        self.assertEqual(read(program), content)
        self.assertEqual(os.stat(program).st_mode & 0o7777, 0o755)
        self.assertEqual(os.listdir(os.path.dirname(program)), [os.path.basename(program)])
        page_loads = [path for method, path in store.requests if method == "GET" and path == "/"]
        self.assertEqual(len(page_loads), 2, store.requests)

    def test_installs_a_newer_build_and_comes_back_running_it(self):
        # The program runs from an AppImage: inside the image's mount, with
        # APPIMAGE naming the image's file (a copy of the program here, which
        # starts the launcher as the image would).
        app_image = self.desktop.path("apps", "Karvo_Store.AppImage")
        install_program(app_image)
        mount = self.mount_image("Karvo_Store", app_image)
        new_build = read(app_image) + MARK
        # The package comes a little late, so that the children of the old
        # image are seen before it goes.
        self.publish(new_build, delay=2)

        # A game that runs until it is told to end, started before the update.
        harness.seed_library(self.desktop, {"runner": "Runner"})
        game_pid_file = self.desktop.path("game.pid")
        with open(os.path.join(self.desktop.data_root(), "games", "runner", "1.0", "run.sh"), "w") as game:
            game.write(f"#!/bin/sh\necho $$ > '{game_pid_file}.tmp'\nmv '{game_pid_file}.tmp' '{game_pid_file}'\n"
                       "exec sleep 600\n")

        store = harness.TestServer(pages={"/": store_page(("launch_game", {"gameId": "runner"}),
                                                          ("install_app_update", {}))})
        self.addCleanup(store.close)
        harness.LAUNCHER = os.path.join(mount, "usr", "bin", "karvo-store")
        launcher = self.desktop.start_launcher(store_url=store.origin + "/",
                                               env={"APPIMAGE": app_image, "APPDIR": mount})

        harness.wait_until(lambda: os.path.exists(game_pid_file), 60, what="the game")
        with open(game_pid_file) as pid:
            game = int(pid.read())
        started = process(game)[1]

        def end_game():  # not in the launcher's process group; ended while the id is still the game's
            if (process(game) or (0, None))[1] == started:
                os.kill(game, signal.SIGKILL)

        self.addCleanup(end_game)
        old_children = children_of(launcher.pid)
        self.assertIn(game, [pid for pid, _, _ in old_children])
        self.assertGreater(len(old_children), 1, "no helper process of the web engine")

        # After the restart the store page only reports what the launcher now says.
        harness.wait_until(lambda: self.updates.requested("/store/Karvo_Store.AppImage"), 60,
                           what="the package download")
        store.pages["/"] = store_page(("check_app_update", {}))
        # The image's file now holds the new build, and the previous one,
        # kept until the new one ran, is gone.
        self.expect_back(store, launcher, app_image, new_build)

        # The game outlived the restart; once it ends, it is collected like
        # every child of the old image: none stays behind as a zombie.
        os.kill(game, signal.SIGTERM)

        old = {(pid, started) for pid, started, _ in old_children}

        def old_children_collected():
            return not [child for child in children_of(launcher.pid) if child[:2] in old or child[2] == "Z"]

        try:
            harness.wait_until(old_children_collected, 30, what="the old image's children to be collected")
        except AssertionError:
            self.fail(f"children of the old image left: {children_of(launcher.pid)}, "
                      f"of {old_children} before the restart")

    def test_an_inherited_appimage_names_a_file_that_stays_untouched(self):
        # Started from another AppImage application's environment: APPIMAGE
        # and APPDIR name that application's file and mount.
        other_tool = self.desktop.path("apps", "OtherTool.AppImage")
        install_program(other_tool, b"#!/bin/sh\necho other tool\n")
        other_mount = self.mount_image("OtherTool", other_tool)
        own = self.desktop.path("karvo", "karvo-store")
        install_program(own)
        new_build = read(own) + MARK
        self.publish(new_build)

        store, launcher = self.start_updating(own, {"APPIMAGE": other_tool, "APPDIR": other_mount})
        self.expect_back(store, launcher, own, new_build)
        self.assertEqual(read(other_tool), b"#!/bin/sh\necho other tool\n")

    def test_appimage_names_a_file_that_stays_untouched_when_appdir_is_not_its_image(self):
        # The launcher runs from a disk of its own, mounted at APPDIR, while
        # APPIMAGE names another program: that is not the image at APPDIR.
        mount = self.mount_image("usb")
        other_tool = self.desktop.path("apps", "OtherTool.AppImage")
        install_program(other_tool, b"#!/bin/sh\necho other tool\n")
        own = os.path.join(mount, "usr", "bin", "karvo-store")
        new_build = read(own) + MARK
        self.publish(new_build)

        store, launcher = self.start_updating(own, {"APPIMAGE": other_tool, "APPDIR": mount})
        self.expect_back(store, launcher, own, new_build)
        self.assertEqual(read(other_tool), b"#!/bin/sh\necho other tool\n")

    def expect_previous_back(self, store, launcher, program, content):
        """The new program ended and the previous one, put back whole,
        runs from `program` and answers the store page, alone in its folder."""
        self.addCleanup(end_group, launcher.pid)  # the previous program runs in the launcher's group
        back = store.report(timeout=120)
        self.assertEqual(back["command"], "check_app_update", f"install_app_update answered: {back}")
        self.assertNotIn("error", back, back)
        self.assertIsNotNone(launcher.poll(), "the new program still runs")
        self.assertEqual(read(program), content)
        self.assertEqual(os.stat(program).st_mode & 0o7777, 0o755)
        self.assertEqual(len(running(program)), 1)
        harness.wait_until(lambda: os.listdir(os.path.dirname(program)) == [os.path.basename(program)], 30,
                           what="the kept folder to go")

    def test_a_new_program_that_ends_at_once_gives_way_to_the_previous_one(self):
        # A signed program that starts and ends at once, with status 1, as a
        # build that needs a newer system library would.
        own = self.desktop.path("karvo", "karvo-store")
        install_program(own)
        old_build = read(own)
        self.publish(read("/bin/false"))

        store, launcher = self.start_updating(own, {})
        self.expect_previous_back(store, launcher, own, old_build)

    def test_a_new_program_that_never_shows_its_window_gives_way_to_the_previous_one(self):
        if not SILENT_PROGRAM:
            self.skipTest("run through CTest, which builds the silent program")
        own = self.desktop.path("karvo", "karvo-store")
        install_program(own)
        old_build = read(own)
        self.publish(read(SILENT_PROGRAM))

        store, launcher = self.start_updating(own, {})
        self.expect_previous_back(store, launcher, own, old_build)

    def test_a_new_image_that_cannot_start_gives_way_to_the_old_one(self):
        # A signed image for a processor that no system runs (an unassigned
        # machine number): the kernel refuses to start it, as it refuses one
        # made for another processor.
        own = self.desktop.path("karvo", "karvo-store")
        install_program(own)
        old_build = read(own)
        foreign = bytearray(old_build + MARK)
        foreign[18:20] = (0x7A7A).to_bytes(2, "little")  # e_machine
        self.publish(bytes(foreign))

        store, launcher = self.start_updating(own, {})
        self.expect_back(store, launcher, own, old_build)


if __name__ == "__main__":
    unittest.main()
