"""Start-up states that other runs, other programs or a broken disk leave in
the data folder, met by the real program: a library file that is a FIFO, a
library file with a byte that is not UTF-8 followed by an install, and a
second copy on a desktop without a session bus."""

import glob
import json
import os
import stat
import unittest

import harness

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


def setUpModule():
    harness.enter_private_network()


def library_file(desktop):
    return os.path.join(desktop.data_root(), "library.json")


class StartUpStates(unittest.TestCase):
    # -- preparing the data folder: each answers the store address ----------

    def fifo_library(self, desktop):
        os.makedirs(desktop.data_root())
        os.mkfifo(library_file(desktop))
        return None

    def library_with_a_bad_byte(self, desktop):
        harness.seed_library(desktop, {"starfall": "Starfall Tactics"})
        with open(library_file(desktop), "rb") as library:
            self.old_library = library.read().replace(b"Starfall", b"Star\xfffall")
        with open(library_file(desktop), "wb") as library:
            library.write(self.old_library)
        tls = harness.trust_test_authority([DOWNLOAD_HOST])
        harness.add_host_names("127.0.0.1", DOWNLOAD_HOST)
        downloads = harness.TestServer("127.0.0.1", port=443, tls=tls)
        self.addCleanup(downloads.close)
        downloads.pages["/nova.x86_64"] = ("application/octet-stream", "#!/bin/sh\nexit 0\n")
        self.store = harness.TestServer("127.0.0.1")
        self.addCleanup(self.store.close)
        self.store.pages["/"] = ("text/html", INSTALL_PAGE)
        return self.store.origin + "/"

    def nothing(self, desktop):
        return None

    # -- what must follow once the first window shows ---------------------

    def window_shows_on_an_empty_library(self, desktop, launcher):
        self.assertTrue(stat.S_ISFIFO(os.lstat(library_file(desktop)).st_mode))
        self.assertIsNone(launcher.poll())

    def install_keeps_the_old_bytes(self, desktop, launcher):
        report = self.store.report_from("install", timeout=90)
        self.assertEqual(report.get("job", {}).get("phase"), "done", report)
        with open(library_file(desktop)) as library:
            self.assertEqual(list(json.load(library)["games"]), ["nova"])
        [kept] = glob.glob(library_file(desktop) + ".unreadable-*")
        with open(kept, "rb") as old:
            self.assertEqual(old.read(), self.old_library)
        self.assertIn(f"Karvo Store could not read its library file; it is kept as {kept}\n",
                      desktop.log_of(launcher))

    def second_copy_ends(self, desktop, launcher):
        second = desktop.start_launcher(name="second")
        self.assertEqual(second.wait(timeout=60), 0)
        self.assertEqual(desktop.log_of(second), "Karvo Store is already running\n")
        self.assertEqual(len(desktop.windows()), 1)
        self.assertIsNone(launcher.poll())

    def test_start_up_states(self):
        cases = [
            # name, session bus, data folder, what follows
            ("a FIFO library.json", True, self.fifo_library, self.window_shows_on_an_empty_library),
            ("a library with a bad byte, then an install", True, self.library_with_a_bad_byte,
             self.install_keeps_the_old_bytes),
            ("two copies without a session bus", False, self.nothing, self.second_copy_ends),
        ]
        for name, bus, prepare, check in cases:
            with self.subTest(name):
                desktop = harness.Desktop(bus=bus)
                try:
                    store_url = prepare(desktop) or "https://127.0.0.1:1/"
                    launcher = desktop.start_launcher(store_url=store_url)
                    harness.wait_until(lambda: len(desktop.windows()) == 1, 90, what="the launcher's window")
                    check(desktop, launcher)
                finally:
                    desktop.close()


if __name__ == "__main__":
    unittest.main()
