"""The program as users in other countries and odd set-ups start it: a French
locale in Latin-1 and in UTF-8 (generated once into a private LOCPATH), an
empty HOME, and a game whose title is one word of 200 letters."""

import os
import pwd
import queue
import shutil
import subprocess
import tempfile
import unittest

import harness

LOCALES = {}


def setUpModule():
    harness.enter_private_network()
    folder = tempfile.mkdtemp(prefix="karvo-locales-")
    for name, charmap in (("fr_FR.ISO-8859-1", "ISO-8859-1"), ("fr_FR.UTF-8", "UTF-8")):
        # Warnings about the character map end localedef with status 1; the
        # locale is still written.
        subprocess.run(["localedef", "-c", "-f", charmap, "-i", "fr_FR", os.path.join(folder, name)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.exists(os.path.join(folder, name, "LC_NUMERIC")):
            raise RuntimeError(f"localedef could not make {name}")
    LOCALES["LOCPATH"] = folder


def tearDownModule():
    shutil.rmtree(LOCALES.pop("LOCPATH", ""), ignore_errors=True)


def french(codeset):
    return {"LOCPATH": LOCALES["LOCPATH"], "LANG": "fr_FR." + codeset, "LC_ALL": "fr_FR." + codeset}


LAUNCH_AND_REPORT = """<!doctype html><html><head><title>Test store</title></head><body>
<h1>Test store</h1>
<script>
window.__bridge.invoke("launch_game", { gameId: "broken" })
  .then((value) => ({ ok: true, value }), (error) => ({ ok: false, value: String(error) }))
  .then((answer) => fetch("/report", { method: "POST", body: JSON.stringify(answer) }));
</script></body></html>"""


class LocaleAndHome(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)

    def launch_failure_answer(self, env):
        """Starts the program on a local store whose page launches a game
        without execute bits; answers the page's report and the program."""
        harness.seed_library(self.desktop, {"broken": "Broken Game"})
        os.chmod(os.path.join(self.desktop.data_root(), "games", "broken", "1.0", "run.sh"), 0o644)
        store = harness.TestServer("127.0.0.1", {"/": ("text/html", LAUNCH_AND_REPORT)})
        self.addCleanup(store.close)
        launcher = self.desktop.start_launcher(store_url=store.origin + "/", env=env)
        return self.wait_while_running(launcher, lambda: self.try_report(store), "the page's report"), launcher

    def wait_while_running(self, launcher, predicate, what):
        def found():
            if launcher.poll() is not None:
                self.fail(f"the program ended with status {launcher.returncode}: {self.desktop.log_of(launcher)}")
            return predicate()

        return harness.wait_until(found, 90, what=what)

    @staticmethod
    def try_report(store):
        try:
            return store.report(timeout=0.2)
        except queue.Empty:
            return None

    def test_a_latin1_locale_gets_the_english_error_text_and_the_program_lives_on(self):
        answer, launcher = self.launch_failure_answer(french("ISO-8859-1"))
        self.assertEqual(answer, {"ok": False, "value": "Could not start the game: Permission denied (os error 13)"})
        self.assertIsNone(launcher.poll(), self.desktop.log_of(launcher))

    def test_a_decimal_comma_locale_keeps_the_window_style_and_english_texts(self):
        answer, launcher = self.launch_failure_answer(french("UTF-8"))
        self.wait_while_running(launcher, self.desktop.windows, "the window")
        self.assertNotIn("Theme parsing error", self.desktop.log_of(launcher))
        self.assertEqual(answer, {"ok": False, "value": "Could not start the game: Permission denied (os error 13)"})

    def test_an_empty_home_starts_from_the_user_database_home(self):
        # The account's home folder, as the user database names it, is a
        # fresh folder inside this test's mount namespace.
        account_home = pwd.getpwuid(os.getuid()).pw_dir
        if account_home == "/" or not os.path.isdir(account_home):
            self.skipTest(f"the account's home folder {account_home!r} cannot be stood in for")
        stand_in = self.desktop.path("account-home")
        os.makedirs(stand_in)
        harness.run("mount", "--bind", stand_in, account_home)
        self.addCleanup(harness.run, "umount", "--lazy", account_home)

        launcher = self.desktop.start_launcher(env={"HOME": "", "XDG_CONFIG_HOME": ""})
        [window] = self.wait_while_running(launcher, self.desktop.windows, "the window")
        self.desktop.close_window(window)
        self.assertEqual(launcher.wait(timeout=60), 0, self.desktop.log_of(launcher))
        self.assertTrue(os.path.exists(os.path.join(stand_in, ".config", harness.IDENTIFIER, ".window-state.json")))

    def test_a_title_of_200_letters_leaves_every_play_button_in_the_window(self):
        harness.seed_library(self.desktop, {"long": "W" * 200, "mossy": "Mossy Lanterns"})
        launcher = self.desktop.start_launcher(store_url="https://127.0.0.1:1/")  # refused at once
        [window] = self.wait_while_running(launcher, self.desktop.windows, "the window")
        geometry = self.desktop.x("xdotool", "getwindowgeometry", "--shell", str(window))
        box = dict(line.split("=") for line in geometry.split())
        right_edge = int(box["X"]) + int(box["WIDTH"])

        def two_play_buttons():
            # The Play buttons are the page's only mint areas.
            boxes = self.desktop.boxes_of_colour("#3ddc97")
            return boxes if len(boxes) == 2 else None

        plays = self.wait_while_running(launcher, two_play_buttons, "both Play buttons on screen")
        for left, top, width, height in plays:
            self.assertTrue(int(box["X"]) <= left and left + width <= right_edge, (plays, box))
        # Whole buttons of one size, at the right of their rows, one above the other.
        (left, top, width, height), (left2, top2, width2, height2) = plays
        self.assertEqual((left, width, height), (left2, width2, height2))
        self.assertGreater(top2, top + height)

if __name__ == "__main__":
    unittest.main()
