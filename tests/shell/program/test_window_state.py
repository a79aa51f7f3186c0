"""The window's size and place survive a restart: closing the window ends the
program with status 0 and writes .window-state.json, and the next start
restores it."""

import json
import os
import unittest

import harness


def setUpModule():
    harness.enter_private_network()


class WindowState(unittest.TestCase):
    def test_the_window_comes_back_with_its_saved_size_and_place(self):
        desktop = harness.Desktop()
        self.addCleanup(desktop.close)

        def geometry(window):
            return desktop.x("xdotool", "getwindowgeometry", str(window))

        first = desktop.start_launcher(name="first")
        [window] = harness.wait_until(desktop.windows, 90, what="the window")
        self.assertIn("Geometry: 1280x800", geometry(window))
        desktop.x("xdotool", "windowsize", "--sync", str(window), "1100", "700")
        desktop.x("xdotool", "windowmove", "--sync", str(window), "60", "40")
        harness.wait_until(lambda: "Position: 60,40" in geometry(window) and "1100x700" in geometry(window), 30,
                           what="the window to move and shrink")

        desktop.close_window(window)
        self.assertEqual(first.wait(timeout=60), 0)
        state_file = desktop.path("config", harness.IDENTIFIER, ".window-state.json")
        with open(state_file) as state:
            saved = json.load(state)["main"]
        self.assertEqual((saved["width"], saved["height"], saved["x"], saved["y"]), (1100, 700, 60, 40))

        desktop.start_launcher(name="second")
        [window] = harness.wait_until(desktop.windows, 90, what="the window again")
        harness.wait_until(lambda: "Position: 60,40" in geometry(window) and "1100x700" in geometry(window), 30,
                           what="the saved size and place")
        self.assertTrue(os.path.exists(state_file))


if __name__ == "__main__":
    unittest.main()
