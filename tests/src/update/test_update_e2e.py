"""The launcher updates itself in the real window: a store page asks it to
install a newer build, it downloads the package from the update server (the
real endpoint's name, answered on 127.0.0.1 inside the test's namespace),
verifies the minisign signature against its compiled-in test key, replaces its
AppImage file and comes back running the new file, which collects the
children of the old one (a game it started, the web engine's helpers) as they
end."""

import json
import os
import shutil
import signal
import ssl
import subprocess
import threading
import unittest
import urllib.parse

import harness
import https_server

SECRET_KEY = os.environ.get("KARVO_UPDATE_SECRET_KEY", "")
ENDPOINT = urllib.parse.urlsplit(os.environ.get("KARVO_UPDATE_ENDPOINT", ""))
PACKAGE_HOST = "cdn." + ENDPOINT.hostname
MARK = b"\nKARVO-NEW-BUILD-0.2.0\n"  # trailing bytes after an ELF image do not change how it runs


def setUpModule():
    harness.enter_private_network()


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


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        if not SECRET_KEY or not ENDPOINT.hostname:
            self.skipTest("run through CTest, which builds the program with the test key")
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        self.updates = UpdateServer(self.desktop.path("update-server"))
        self.addCleanup(self.updates.close)

    def test_installs_a_newer_build_and_comes_back_running_it(self):
        # The program runs as an AppImage would: APPIMAGE names its file.
        app_image = self.desktop.path("apps", "Karvo_Store.AppImage")
        os.makedirs(os.path.dirname(app_image))
        shutil.copyfile(harness.LAUNCHER, app_image)
        os.chmod(app_image, 0o755)
        with open(app_image, "rb") as f:
            new_build = f.read() + MARK
        package = self.desktop.path("update-server", "package.AppImage")
        with open(package, "wb") as f:
            f.write(new_build)
        harness.run("minisign", "-S", "-s", SECRET_KEY, "-m", package, "-x", package + ".minisig",
                    "-t", "timestamp:1\tversion:v0.2.0")
        with open(package + ".minisig", "rb") as f:
            signature = base64(f.read())
        manifest = {"version": "0.2.0", "notes": "A newer build",
                    "platforms": {"linux-x86_64-appimage": {
                        "url": f"https://{PACKAGE_HOST}/store/Karvo_Store.AppImage", "signature": signature}}}
        # The package comes a little late, so that the children of the old
        # image are seen before it goes.
        self.updates.serve({
            ENDPOINT.path: {"status": 200, "body": json.dumps(manifest),
                            "headers": [["Content-Type", "application/json"]]},
            "/store/Karvo_Store.AppImage": {"status": 200, "body_file": package, "delay": 2},
        })

        # A game that runs until it is told to end, started before the update.
        harness.seed_library(self.desktop, {"runner": "Runner"})
        game_pid_file = self.desktop.path("game.pid")
        with open(os.path.join(self.desktop.data_root(), "games", "runner", "1.0", "run.sh"), "w") as game:
            game.write(f"#!/bin/sh\necho $$ > '{game_pid_file}.tmp'\nmv '{game_pid_file}.tmp' '{game_pid_file}'\n"
                       "exec sleep 600\n")

        store = harness.TestServer(pages={"/": store_page(("launch_game", {"gameId": "runner"}),
                                                          ("install_app_update", {}))})
        self.addCleanup(store.close)
        harness.LAUNCHER = app_image  # start the AppImage file, not the build
        launcher = self.desktop.start_launcher(store_url=store.origin + "/", env={"APPIMAGE": app_image})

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
        back = store.report(timeout=90)
        # A successful installation never answers: the first report is the
        # restarted launcher's.
        self.assertEqual(back["command"], "check_app_update", f"install_app_update answered: {back}")
        self.assertNotIn("error", back, back)
        self.assertEqual(back["answer"]["current"], "0.1.0")

        # The same process (the restart replaces the program image) now runs
        # the new file, which sits where the old one was, executable as before.
        self.assertIsNone(launcher.poll(), self.desktop.log_of(launcher))
        self.assertEqual(os.readlink(f"/proc/{launcher.pid}/exe"), app_image)
        with open(app_image, "rb") as f:
            self.assertEqual(f.read(), new_build)
        self.assertEqual(os.stat(app_image).st_mode & 0o7777, 0o755)
        self.assertEqual(os.listdir(os.path.dirname(app_image)), ["Karvo_Store.AppImage"])
        page_loads = [path for method, path in store.requests if method == "GET" and path == "/"]
        self.assertEqual(len(page_loads), 2, store.requests)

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


if __name__ == "__main__":
    unittest.main()
