"""One copy per desktop session: a second start hands over to the running copy,
which raises its window. (Without a session bus the data folder's lock turns a
second copy away: test_startup_library.py.)"""

import subprocess
import unittest

import harness


def setUpModule():
    harness.enter_private_network()


class SingleInstance(unittest.TestCase):
    def start_and_wait_for_window(self, desktop, name="launcher", count=1):
        process = desktop.start_launcher(name=name)
        harness.wait_until(lambda: len(desktop.windows()) == count, 90, what=f"{count} launcher window(s)")
        return process

    def test_a_second_start_raises_the_running_window_and_ends(self):
        desktop = harness.Desktop(bus=True)
        self.addCleanup(desktop.close)
        first = self.start_and_wait_for_window(desktop)
        [window] = desktop.windows()

        # Another program takes the focus.
        other = subprocess.Popen(["xmessage", "-name", "other", "-geometry", "+0+0", "another program"],
                                 env=desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        desktop.processes.append((other, False))
        [other_window] = harness.wait_until(
            lambda: [int(w) for w in desktop.x("xdotool", "search", "--class", "xmessage", check=False).split()],
            30, what="the other window")
        desktop.x("xdotool", "windowfocus", "--sync", str(other_window))
        self.assertNotEqual(int(desktop.x("xdotool", "getwindowfocus").strip()), window)

        second = desktop.start_launcher(name="second")
        self.assertEqual(second.wait(timeout=60), 0)
        self.assertEqual(desktop.log_of(second), "")
        harness.wait_until(lambda: int(desktop.x("xdotool", "getwindowfocus").strip()) == window, 30,
                           what="the launcher's window to take the focus")
        self.assertEqual(desktop.windows(), [window])
        self.assertIsNone(first.poll())


if __name__ == "__main__":
    unittest.main()
