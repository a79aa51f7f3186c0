"""Start-ups that stop: an unusable data folder stops the program with the
setup-failure message before any window; without a display the toolkit's
message; a second copy whose running copy does not answer does not pretend it
handed over."""

import os
import signal
import subprocess
import unittest

import harness


def setUpModule():
    harness.enter_private_network()


class StartupFailures(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)

    def test_an_uncreatable_data_folder_stops_before_any_window(self):
        blocker = self.desktop.path("a-file")
        with open(blocker, "w") as file:
            file.write("not a folder\n")
        launcher = self.desktop.start_launcher(env={"XDG_DATA_HOME": os.path.join(blocker, "data")})
        self.assertEqual(launcher.wait(timeout=90), 1)
        self.assertEqual(self.desktop.log_of(launcher),
                         "Failed to setup app: error encountered during setup hook: "
                         "Not a directory (os error 20)\n")
        self.assertEqual(self.desktop.windows(), [])

    def test_without_a_display_the_toolkit_stops_the_program(self):
        launcher = self.desktop.start_launcher(env={"DISPLAY": ""})
        self.assertEqual(launcher.wait(timeout=60), 1)
        self.assertTrue(self.desktop.log_of(launcher).startswith("Failed to initialize gtk backend!: "),
                        self.desktop.log_of(launcher))

    def test_a_second_copy_that_cannot_hand_over_fails(self):
        first = self.desktop.start_launcher(name="first")
        harness.wait_until(self.desktop.windows, 90, what="the first window")
        # The running copy stops answering on the session bus.
        os.killpg(first.pid, signal.SIGSTOP)
        self.addCleanup(lambda: first.poll() is None and os.killpg(first.pid, signal.SIGCONT))
        # The window must be the first copy's: had it ended, the second copy
        # would find the name free and simply run.
        self.assertIsNone(first.poll(), self.desktop.log_of(first))
        second = self.desktop.start_launcher(name="second")
        try:
            status = second.wait(timeout=120)
        except subprocess.TimeoutExpired:
            # GLib gives up on the stopped copy after 25 s, so a second copy
            # still running has not taken the hand-over at all: say whether
            # the first copy was still there to take it.
            first_state = "stopped" if first.poll() is None else f"ended with {first.returncode}"
            self.fail(f"the second copy still runs after 120 s; the first copy {first_state}, "
                      f"its log: {self.desktop.log_of(first)!r}; the second's log: {self.desktop.log_of(second)!r}")
        log = self.desktop.log_of(second)
        self.assertEqual(status, 1, log)
        self.assertTrue(log.startswith("error while running Karvo Store: "
                                       "failed to forward arguments to the running instance: "), log)


if __name__ == "__main__":
    unittest.main()
