"""The offline page in the real window: the store cannot be reached, so the
window opens on the built-in page, lists the games of library.json and
starts one from its Play button."""

import os
import unittest

import harness


def setUpModule():
    harness.enter_private_network()


class OfflinePage(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)

    def test_lists_the_installed_games_and_plays_one(self):
        harness.seed_library(self.desktop, {"starfall": "Starfall Tactics", "mossy": "Mossy Lanterns"})
        self.desktop.start_launcher(store_url="https://127.0.0.1:1/")  # refused at once
        words = self.desktop.wait_for_text(["You're offline", "Starfall Tactics", "Mossy Lanterns"])

        # The window as built: its title, class, size and icon.
        [window] = self.desktop.windows()
        geometry = self.desktop.x("xdotool", "getwindowgeometry", str(window))
        self.assertIn("Geometry: 1280x800", geometry)
        properties = self.desktop.x("xprop", "-id", str(window), "WM_CLASS", "_NET_WM_ICON")
        self.assertIn('"gg.karvo.store"', properties)
        self.assertIn("Icon (32 x 32)", properties)

        # Play on the row of the first game starts that game, and only it.
        title = next(word for word in words if word.text == "Starfall")
        plays = [word for word in words if word.text == "Play"]
        self.assertEqual(len(plays), 2, [word.text for word in words])
        play = min(plays, key=lambda word: abs(word.centre[1] - title.centre[1]))
        self.desktop.aim_and_click(*play.centre)
        harness.wait_until(lambda: os.path.exists(self.desktop.path("played-starfall")), 30,
                           what="the game's marker file")
        self.assertFalse(os.path.exists(self.desktop.path("played-mossy")))


if __name__ == "__main__":
    unittest.main()
