"""The program as users in other countries and odd set-ups start it: a French
locale in Latin-1 and in UTF-8 (generated once into a private LOCPATH), an
empty HOME, and a game whose title is one word of 200 letters."""

import os
import pwd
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
        return store.report(timeout=90), launcher

    def test_a_latin1_locale_gets_the_english_error_text_and_the_program_lives_on(self):
        answer, launcher = self.launch_failure_answer(french("ISO-8859-1"))
        self.assertEqual(answer, {"ok": False, "value": "Could not start the game: Permission denied (os error 13)"})
        self.assertIsNone(launcher.poll(), self.desktop.log_of(launcher))

    def test_a_decimal_comma_locale_keeps_the_window_style_and_english_texts(self):
        answer, launcher = self.launch_failure_answer(french("UTF-8"))
        self.assertEqual(answer, {"ok": False, "value": "Could not start the game: Permission denied (os error 13)"})
        harness.wait_until(self.desktop.windows, 60, what="the window")
        log = self.desktop.log_of(launcher)
        self.assertNotIn("Theme parsing error", log)
        self.assertIsNone(launcher.poll(), log)

    def test_an_empty_home_starts_from_the_user_database_home(self):
        # The account's home folder, as the user database names it, is a
        # fresh folder inside this test's mount namespace.
        account_home = pwd.getpwuid(os.getuid()).pw_dir
        stand_in = self.desktop.path("account-home")
        os.makedirs(stand_in)
        harness.run("mount", "--bind", stand_in, account_home)
        self.addCleanup(harness.run, "umount", "--lazy", account_home)

        launcher = self.desktop.start_launcher(env={"HOME": "", "XDG_CONFIG_HOME": ""})
        [window] = harness.wait_until(self.desktop.windows, 90, what="the window")
        self.desktop.close_window(window)
        self.assertEqual(launcher.wait(timeout=60), 0, self.desktop.log_of(launcher))
        self.assertTrue(os.path.exists(os.path.join(stand_in, ".config", harness.IDENTIFIER, ".window-state.json")))

    def test_a_title_of_200_letters_leaves_every_play_button_in_the_window(self):
        harness.seed_library(self.desktop, {"long": "W" * 200, "mossy": "Mossy Lanterns"})
        self.desktop.start_launcher(store_url="https://127.0.0.1:1/")  # refused at once
        [window] = harness.wait_until(self.desktop.windows, 90, what="the window")
        geometry = self.desktop.x("xdotool", "getwindowgeometry", "--shell", str(window))
        box = dict(line.split("=") for line in geometry.split())
        right_edge = int(box["X"]) + int(box["WIDTH"])

        def two_plays():
            words = self.desktop.words()
            plays = [word for word in words if word.text == "Play"]
            return plays if len(plays) == 2 and "Lanterns" in [word.text for word in words] else None

        plays = harness.wait_until(two_plays, 60, interval=0.5, what="both games with their Play buttons")
        for play in plays:
            self.assertLessEqual(play.left + play.width, right_edge)
        # Both buttons sit at the right of their rows, one above the other.
        self.assertLessEqual(abs((plays[0].left + plays[0].width) - (plays[1].left + plays[1].width)), 4)


if __name__ == "__main__":
    unittest.main()
