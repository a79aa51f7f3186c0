"""Ordinary use of the store, in the real window: the store's own pages move
their address as single-page stores do while something still loads, leave
for their next page in every usual way, redirect, answer with their own error
pages or an attachment, go back, and fail to load.
Each row ends on the right page, and the store page there answers a command;
a page that the network fails gives way to the built-in page, whose Retry
brings the store back.

The store is the real store host over https (the test authority stands in
for the public ones). Every store page holds a picture that takes 15 s, so
its load is still going on whatever the row does, and it polls the test for
scripts to run.
"""

import os
import time
import unittest

import harness

STORE_HOST = "store.karvo.gg"
ZONE = 80

PAGE = """<!doctype html><html><head><title>Test store</title></head>
<body style="margin:0;background:#123;color:#fff">
<a id="next" href="/next" style="display:block;height:80px;font:30px sans-serif">next</a>
<form id="form" action="/next" method="get"><input type="hidden" name="from" value="form"></form>
<img src="/slow.svg" width="8" height="8">
<script>POLL
// At once, while the picture still loads; and again when the page comes back
// from the engine's cache of pages.
const shown = () => report({ from: "page", at: location.pathname + location.search + location.hash });
shown();
addEventListener("pageshow", (event) => { if (event.persisted) shown(); });
</script></body></html>""".replace("POLL", harness.POLL)

SLOW = {"delay": 15, "headers": [("Content-Type", "image/svg+xml")],
        "body": '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>'}


def setUpModule():
    harness.enter_private_network()


class StoreUse(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        tls = harness.trust_test_authority([STORE_HOST])
        harness.add_host_names("127.0.0.1", STORE_HOST)
        self.store = harness.TestServer("127.0.0.1", port=443, tls=tls)
        self.addCleanup(self.store.close)
        for path in ("/", "/next", "/chain/3"):
            self.store.pages[path] = ("text/html", PAGE)
        for n in range(3):
            self.store.pages[f"/chain/{n}"] = {"status": 302, "headers": [("Location", f"/chain/{n + 1}")]}
        for code in (303, 307, 308):
            self.store.pages[f"/moved/{code}"] = {"status": code, "headers": [("Location", f"/next?moved={code}")]}
        self.store.pages["/buy"] = {"status": 303, "headers": [("Location", "/next?bought")]}
        for code in (404, 500):  # the store's own error pages
            self.store.pages[f"/error/{code}"] = {"status": code, "headers": [("Content-Type", "text/html")],
                                                  "body": PAGE}
        self.store.pages["/receipt"] = {"headers": [("Content-Type", "text/plain"),
                                                    ("Content-Disposition", 'attachment; filename="receipt.txt"')],
                                        "body": "receipt"}
        self.store.pages["/slow.svg"] = SLOW
        self.resets = {count: harness.ResettingServer("127.0.0.1", count, tls=tls) for count in (100, 9000)}
        for server in self.resets.values():
            self.addCleanup(server.close)
        harness.seed_library(self.desktop, {"starfall": "Starfall Tactics"})
        self.launcher = self.desktop.start_launcher(store_url=f"https://{STORE_HOST}/")

    def lands(self, at, timeout=30):
        """The window shows the store page at `at`, and a command answers there."""
        self.assertEqual(self.store.report_from("page", timeout=timeout)["at"], at)
        self.store.send("""window.__bridge.invoke("desktop_info").then(
  () => report({ from: "command", ok: true, at: location.pathname + location.search + location.hash }),
  (error) => report({ from: "command", ok: String(error) }));""")
        self.assertEqual(self.store.report_from("command", timeout=10), {"from": "command", "ok": True, "at": at})

    def click_next_link(self):
        [window] = self.desktop.windows()
        self.desktop.x("xdotool", "mousemove", "--window", str(window), "100", str(ZONE // 2), "click", "1")

    def offline_then_retry(self, before_retry=lambda words: None):
        """The built-in page shows; its Retry brings the store back."""
        words = self.desktop.wait_for_text(["You're offline", "Retry", "Play"], timeout=30)
        self.play = next(word for word in words if word.text == "Play").centre
        before_retry(words)
        retry = next(word for word in words if word.text == "Retry")
        self.desktop.click(*retry.centre)
        self.lands("/")

    def test_the_store_pages_own_navigations_land(self):
        # The first page: with no page before it, a wrong return shows the
        # built-in page.
        self.lands("/")
        self.store.send('history.replaceState(null, "", "/?tab=home"); location.href = "/next";')
        self.lands("/next")

        moves = {
            "replaceState": 'history.replaceState(null, "", "/?tab=home");',
            "pushState": 'history.pushState(null, "", "/?tab=games");',
            "a new fragment": 'location.hash = "#games";',
        }
        ways = {
            "location.assign": ('location.assign("/next");', "/next"),
            "a GET form": ('document.getElementById("form").submit();', "/next?from=form"),
            "the user's click": (None, "/next"),
            "location.reload()": ("location.reload();", None),
        }
        rows = [(move, way) for move in moves for way in ways]
        for n, (move, way) in enumerate(rows):
            with self.subTest(f"{move}, then {way}"):
                # A fresh store page, still loading its picture.
                self.store.send(f'location.href = "/?row={n}";')
                self.lands(f"/?row={n}")
                script, at = ways[way]
                self.store.send(moves[move] + (script or ""))
                if script is None:
                    time.sleep(0.5)
                    self.click_next_link()
                if at is None:  # the page comes again at the address it moved to
                    at = {"replaceState": "/?tab=home", "pushState": "/?tab=games"}.get(move, f"/?row={n}#games")
                self.lands(at)

        with self.subTest("a chain of redirects within the store"):
            self.store.send('location.href = "/chain/0";')
            self.lands("/chain/3")

        # The store's other answers: each shows its page, never the built-in one.
        answers = {
            "a 303 redirect": ('location.href = "/moved/303";', "/next?moved=303"),
            "a 307 redirect": ('location.href = "/moved/307";', "/next?moved=307"),
            "a 308 redirect": ('location.href = "/moved/308";', "/next?moved=308"),
            "a POST form answered with 303": (
                'const form = Object.assign(document.createElement("form"), { method: "post", action: "/buy" });'
                ' document.body.append(form); form.submit();', "/next?bought"),
            "a 404 page": ('location.href = "/error/404";', "/error/404"),
            "a 500 page": ('location.href = "/error/500";', "/error/500"),
            "an attachment, then a link": (
                'location.href = "/receipt"; setTimeout(() => { location.href = "/next?after"; }, 1000);',
                "/next?after"),
        }
        for answer, (script, at) in answers.items():
            with self.subTest(answer):
                self.store.send('history.replaceState(null, "", "/?tab=home");' + script)
                self.lands(at)

        with self.subTest("a move within the page, then a frame sends the window to about:blank"):
            # The window goes back to the page, where the page moved itself.
            self.store.send('location.href = "/?away";')
            self.lands("/?away")
            self.store.send("""history.pushState(null, "", "/?tab=games");
const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts allow-top-navigation";
frame.srcdoc = `<script>top.location = "about:blank";</script>`;
document.body.append(frame);""")
            self.lands("/?tab=games")

        with self.subTest("quick moves within the page, then a link and back"):
            self.store.send('location.href = "/?quick";')
            self.lands("/?quick")
            self.store.send("""for (let n = 0; n < 20; n++) {
  history.pushState(null, "", "/?quick=" + n);
  location.hash = "#at" + n;
}
document.getElementById("next").click();""")
            self.lands("/next")
            self.store.send("history.back();")
            self.lands("/?quick=19#at19")

        self.assertIsNone(self.launcher.poll())

    def test_a_store_page_that_cannot_load_gives_way_to_the_built_in_page(self):
        self.lands("/")
        refused = harness.ResettingServer("127.0.0.1", 0)
        refused.close()  # nothing listens there any more: connections are refused
        for name, port in (("refused", refused.port), ("reset after 100 bytes", self.resets[100].port),
                           ("reset after 9,000 bytes", self.resets[9000].port)):
            with self.subTest(name):
                self.store.send(f'location.href = "https://{STORE_HOST}:{port}/next";')
                self.offline_then_retry()

        with self.subTest("a frame's double click as the built-in page comes starts no game"):
            # A frame over the whole page sends the window where the store
            # fails at the first click of a double click; the second lands
            # where the built-in page shows Play by then.
            play = self.play  # where the built-in page showed it
            self.store.send(f"""const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts allow-top-navigation";
frame.style = "position:fixed;left:0;top:0;width:100vw;height:100vh;border:0";
frame.srcdoc = `<script>document.onmousedown = () => {{ top.location = "https://{STORE_HOST}:{refused.port}/"; }};</scr` + `ipt>`;
document.body.append(frame);""")
            time.sleep(1)
            self.desktop.x("xdotool", "mousemove", str(play[0]), str(play[1]), "click", "--repeat", "2", "--delay",
                           "150", "1")
            played = self.desktop.path("played-starfall")

            def aimed_click(words):
                self.assertFalse(os.path.exists(played))
                self.desktop.aim_and_click(*next(word for word in words if word.text == "Play").centre)
                harness.wait_until(lambda: os.path.exists(played), 10, what="the game that the user chose")

            self.offline_then_retry(aimed_click)
        self.assertIsNone(self.launcher.poll())


if __name__ == "__main__":
    unittest.main()
