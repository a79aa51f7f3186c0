"""The navigation policy in the real window: addresses that leave the store go
to the desktop's default programs (whether their server answers or not) and
the window stays where it is; data and file addresses, links for a new window
and window.open open nothing; frames of addresses that the window may not
show never load and never open anything on the desktop."""

import time
import unittest

import harness

ZONE = 120  # height of each clickable zone, from the top of the page


def store_page(report_origin, frame_origin):
    style = f"display:block;height:{ZONE}px;margin:0;font:40px sans-serif;background:#234;color:#fff"
    return f"""<!doctype html><html><head><title>Test store</title></head>
<body style="margin:0;background:#123">
<a id="away" style="{style}" href="https://outside.example/path?q=1">away</a>
<a id="mail" style="{style}" href="mailto:help@karvo.gg">mail</a>
<a id="blank" style="{style}" target="_blank" href="https://blank.example/">blank</a>
<div id="popup" style="{style}" onclick="window.open('https://popup.example/')">popup</div>
<a id="reachable" style="{style}" href="{frame_origin}/away.html">reachable</a>
<iframe src="{frame_origin}/embed.html" width="300" height="100"></iframe>
<iframe src="https://video.example/embed/1" width="300" height="100"></iframe>
<script>
const report = (what) => fetch("{report_origin}/report", {{ method: "POST", mode: "no-cors", body: JSON.stringify(what) }});
let beats = 0;
setInterval(() => report({{ from: "alive", beats: ++beats }}), 300);
// Addresses the window must refuse without opening anything.
setTimeout(() => {{ location.href = "data:text/html,<p>data</p>"; }}, 100);
setTimeout(() => {{ location.href = "file:///etc/hostname"; }}, 200);
</script></body></html>"""


# A frame from an outside origin that moves itself to another outside address.
EMBED = """<!doctype html><html><body>embed<script>
setTimeout(() => { location.href = "https://frame-elsewhere.example/"; }, 300);
</script></body></html>"""


def setUpModule():
    harness.enter_private_network()


class NavigationPolicy(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        self.store = harness.TestServer("127.0.0.1")
        self.addCleanup(self.store.close)
        self.frames = harness.TestServer("127.0.0.2")
        self.addCleanup(self.frames.close)
        self.store.pages["/"] = ("text/html", store_page(self.store.origin, self.frames.origin))
        self.frames.pages["/embed.html"] = ("text/html", EMBED)
        self.frames.pages["/away.html"] = ("text/html", "<p>an outside page that answers</p>")

    def beats(self):
        """The page's latest heartbeat, once one more has come."""
        while True:
            report = self.store.report(timeout=60)
            if report["from"] == "alive":
                return report["beats"]

    def click_zone(self, window, zone):
        self.desktop.x("xdotool", "mousemove", "--window", str(window), "200", str(zone * ZONE + ZONE // 2),
                       "click", "1")

    def test_outward_addresses_go_to_the_desktop_and_the_window_stays(self):
        self.desktop.start_launcher(store_url=self.store.origin + "/")
        self.beats()
        [window] = harness.wait_until(self.desktop.windows, 60, what="the window")
        # Let the frames and the refused addresses have their turn first.
        time.sleep(2)
        self.assertEqual(self.desktop.opened(), [])

        expected = []
        for zone, address in ((0, "https://outside.example/path?q=1"), (1, "mailto:help@karvo.gg"),
                              (2, None), (3, None),
                              (4, self.frames.origin + "/away.html")):
            self.click_zone(window, zone)
            if address:
                expected.append(address)
                harness.wait_until(lambda: len(self.desktop.opened()) == len(expected), 30,
                                   what=f"the desktop to open {address}")
            else:
                time.sleep(2)  # a new window: nothing opens
            self.assertEqual(self.desktop.opened(), expected)

        # The page never left: it still beats, and it was loaded once.
        before = self.beats()
        self.assertGreater(self.beats(), before)
        self.assertEqual([r for r in self.store.requests if r == ("GET", "/")], [("GET", "/")])
        # The outside frames opened nothing.
        self.assertEqual(self.desktop.opened(), expected)


if __name__ == "__main__":
    unittest.main()
