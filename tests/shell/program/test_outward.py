"""Addresses that leave the store, in the real window: the main frame's denied
web and mail addresses go to the desktop's default programs at once, the
address navigated to and nothing else, whatever the outside server does (asks
for a password, answers late, never answers, redirects); redirects never move
the window off its page; requests for a new window open nothing, from the page
or from a frame inside it. What opens is what the top frame really leaves
for: the last of a flood, nothing that the page cancels, once however often
the page rewrote itself, and never what a frame's server chooses. Nothing
downloads from an outside address: the context menu offers no download of
one, and the store's own downloads go on as ever.

The store is a local development server (http on 127.0.0.1). Its page polls
the test for scripts to run (GET /command), so each case starts when the test
says so; the outside servers live on other loopback addresses under names of
the namespace's hosts file.
"""

import os
import queue
import time
import unittest

import harness

ZONE = 80  # height of each clickable zone, from the top of the page and of the frame


def zones(name):
    """Ways to ask for a new window, one zone each; `name` tells them apart."""
    style = f"display:block;box-sizing:border-box;width:100%;height:{ZONE}px;margin:0;font:30px sans-serif"
    return f"""
<a style="{style}" target="_blank" href="http://blank.test/{name}">blank link</a>
<div style="{style}" onclick="window.open('http://popup.test/{name}')">window.open</div>
<form style="margin:0" target="_blank" action="http://form.test/{name}" method="get">
  <button style="{style}">form</button></form>
<form style="margin:0" target="_blank" action="http://form.test/{name}-post" method="post">
  <button style="{style}">form post</button></form>
<a style="{style}" target="_blank" href="mailto:{name}@blank.test">mail link</a>
"""


def store_page(frame_origin):
    style = f"display:block;height:{ZONE}px;margin:0;font:30px sans-serif"
    return f"""<!doctype html><html><head><title>Test store</title></head>
<body style="margin:0;background:#123;color:#fff">
{zones("main")}
<a id="control" style="{style}" href="http://control.test/">control</a>
<iframe src="{frame_origin}/evil.html" style="display:block;border:0;width:600px;height:{5 * ZONE}px"></iframe>
<iframe src="{frame_origin}/top-links.html"
  style="position:absolute;left:{TOP_LINKS[0]}px;top:0;border:0;width:400px;height:{2 * ZONE}px"></iframe>
<script>{harness.POLL}</script></body></html>"""


EVIL = f"""<!doctype html><html><body style="margin:0;background:#412;color:#fff">{zones("frame")}</body></html>"""

TOP_LINKS = (700, 0)  # where the store frame of another origin stands in the window


def top_links(*addresses):
    """A store frame of another origin whose links take the whole window."""
    style = f"display:block;height:{ZONE}px;margin:0;font:30px sans-serif;color:#fff"
    links = "".join(f'<a style="{style}" target="_top" href="{address}">link {n}</a>'
                    for n, address in enumerate(addresses))
    return f"""<!doctype html><html><body style="margin:0;background:#241">{links}</body></html>"""


PICTURE = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>'


def downloads_page(outside, frame_origin):
    """A store page of things to right-click, one zone each: an outside link,
    an outside picture, a store link whose server sends it outside, and a
    store frame of another origin whose second link is outside (to /again)."""
    style = f"display:block;height:{ZONE}px;margin:0;font:30px sans-serif;color:#fff"
    return f"""<!doctype html><html><head><title>Test store</title></head>
<body style="margin:0;background:#123">
<a style="{style}" href="{outside}/menu/link">outside link</a>
<img style="{style};width:{ZONE}px" src="{outside}/menu/picture.svg">
<a style="{style}" href="/own/away">store link</a>
<iframe src="{frame_origin}/top-links.html" style="display:block;border:0;width:400px;height:{2 * ZONE}px"></iframe>
<script>{harness.POLL}
report({{ from: "downloads page" }});</script></body></html>"""


def clicks(count, address):
    """A script that clicks `count` links to `address` + a number in one task."""
    return f"""const link = document.createElement("a");
document.body.append(link);
for (let n = 0; n < {count}; n++) {{ link.href = {address!r} + n; link.click(); }}
link.remove();"""


def from_sandboxed_frame(address, then=""):
    """A script that adds a frame of no origin, sandboxed, which sends the top
    to `address` with no click and tells the page it did; `then` runs in the
    page when told."""
    return f"""addEventListener("message", function told(event) {{
  if (event.data !== "sent") return;
  removeEventListener("message", told);
  {then}
}});
const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts allow-top-navigation";
frame.srcdoc = `<script>top.location = {address!r}; parent.postMessage("sent", "*");</script>`;
document.body.append(frame);"""


def sandboxed_flood(seconds, every, address):
    """A script that adds a frame of no origin, sandboxed, which sends the top
    to `address` + a number every `every` ms for `seconds`."""
    return f"""const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts allow-top-navigation";
frame.srcdoc = `<script>let n = 0; const end = performance.now() + {seconds * 1000};
const flood = setInterval(() => {{
  if (performance.now() > end) clearInterval(flood); else top.location = {address!r} + n++;
}}, {every});</script>`;
document.body.append(frame);"""


def paced_flood(seconds, every, address):
    """A script that adds a frame of no origin, sandboxed, which sends the top
    to `address` + a number each time the page tells it to: every `every` ms
    for `seconds`, unless the page holds it (window.floodHeld). The engine
    slows the timers of such a frame, not the page's messages to it."""
    return f"""const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts allow-top-navigation";
frame.srcdoc = `<script>let n = 0; onmessage = () => {{ top.location = {address!r} + n++; }};</script>`;
frame.onload = () => {{
  const end = performance.now() + {seconds * 1000};
  const flood = setInterval(() => {{
    if (performance.now() > end) clearInterval(flood);
    else if (!window.floodHeld) frame.contentWindow.postMessage("go", "*");
  }}, {every});
}};
document.body.append(frame);"""


# A worker of the store that answers a navigation under /worker/ with what an
# outside server answers, redirect included.
WORKER = """self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));
self.addEventListener("fetch", (event) => {
  if (event.request.mode !== "navigate") return;
  const away = new URL(event.request.url).searchParams.get("to");
  event.respondWith(fetch(away, { redirect: "manual" }));
});"""


def steady_flood(seconds, address):
    """A script that clicks 8 links to `address` + a number in every task of a
    zero-delay timer for `seconds`, then asks the window for a command at
    once; it reports the wall-clock end of the flood and the last address
    left for."""
    return f"""const link = document.createElement("a");
document.body.append(link);
let n = 0;
await new Promise((resolve) => {{
  const started = performance.now();
  const flood = setInterval(() => {{
    for (let k = 0; k < 8; k++) {{ link.href = {address!r} + n++; link.click(); }}
    if (performance.now() - started >= {seconds * 1000}) {{ clearInterval(flood); resolve(); }}
  }}, 0);
}});
const ended = Date.now();
await window.__bridge.invoke("desktop_info");
report({{ from: "flood", ended: ended / 1000, last: {address!r} + (n - 1) }});"""


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def setUpModule():
    harness.enter_private_network()


class OutwardAddresses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = harness.Desktop()
        cls.store = harness.TestServer("127.0.0.1")
        cls.frames = harness.TestServer("127.0.0.1")  # another origin: another port
        cls.outside = harness.TestServer("127.0.0.2")
        cls.silent = harness.SilentServer("127.0.0.3")
        harness.add_host_names("127.0.0.2", "outside.test", "final.test")
        harness.add_host_names("127.0.0.3", "silent.test")
        cls.store.pages["/"] = ("text/html", store_page(f"http://localhost:{cls.frames.port}"))
        cls.store.pages["/to-data"] = {"status": 302, "headers": [("Location", "data:text/html,<p>gone</p>")]}
        cls.frames.pages["/evil.html"] = ("text/html", EVIL)
        realm = [("WWW-Authenticate", 'Basic realm="Karvo Store sign-in"')]
        cls.outside.pages["/auth"] = {"status": 401, "headers": realm, "body": "sign in"}
        cls.outside.pages["/slow"] = {"delay": 8, "headers": [("Content-Type", "text/html")], "body": "late"}
        cls.outside.pages["/redirect"] = {"status": 302, "headers": [("Location", f"http://final.test:{cls.outside.port}/final")]}
        cls.outside.pages["/back"] = {"status": 302, "headers": [("Location", cls.store.origin + "/moved")]}
        for name, target in (("data", "data:text/html,<p>gone</p>"), ("blank", "about:blank"),
                             ("file", "file:///etc/hostname")):
            cls.outside.pages["/to-" + name] = {"status": 302, "headers": [
                ("Location", target), ("Access-Control-Allow-Origin", "*")]}
        cls.store.pages["/worker.js"] = ("text/javascript", WORKER)
        cls.outside.pages["/shared-redirect"] = {"status": 302, "headers": [
            ("Location", f"http://final.test:{cls.outside.port}/final"), ("Access-Control-Allow-Origin", "*")]}
        cls.outside.pages["/late"] = {"delay": 1, "status": 302, "headers": [("Location", "http://chosen.test/")]}
        attachment = [("Content-Type", "text/plain"), ("Content-Disposition", "attachment; filename=game.bin")]
        cls.store.pages["/download"] = {"delay": 2, "headers": attachment, "body": "bytes"}
        cls.store.pages["/unshowable"] = {"delay": 2, "headers": [("Content-Type", "application/x-karvo-unknown")],
                                          "body": "bytes"}
        cls.outside.pages["/menu/picture.svg"] = ("image/svg+xml", PICTURE)
        for path in ("/menu/link", "/own-away"):
            cls.outside.pages[path] = ("application/octet-stream", "outside bytes")
        cls.store.pages["/downloads"] = ("text/html", downloads_page(f"http://outside.test:{cls.outside.port}",
                                                                      f"http://localhost:{cls.frames.port}"))
        cls.store.pages["/own/attached"] = {"headers": [("Content-Type", "text/plain"), (
            "Content-Disposition", "attachment; filename=store-attached.bin")], "body": "store bytes"}
        cls.store.pages["/own/linked"] = ("application/octet-stream", "store bytes")
        cls.store.pages["/own/away"] = {"status": 302, "headers": [
            ("Location", f"http://outside.test:{cls.outside.port}/own-away")]}
        cls.store.pages["/go/partner"] = {"status": 302, "headers": [
            ("Location", f"http://outside.test:{cls.outside.port}/partner")]}
        cls.frames.pages["/top-links.html"] = ("text/html", top_links(
            f"http://outside.test:{cls.outside.port}/back", f"http://outside.test:{cls.outside.port}/again"))
        cls.launcher = cls.desktop.start_launcher(store_url=cls.store.origin + "/")
        [cls.window] = harness.wait_until(cls.desktop.windows, 60, what="the window")
        cls.answers = 0
        cls.answer()  # the page is up and polling

    @classmethod
    def tearDownClass(cls):
        for part in (cls.desktop, cls.store, cls.frames, cls.outside, cls.silent):
            part.close()

    @classmethod
    def answer(cls):
        """Asks the page to answer; it does while it is shown and working."""
        cls.answers += 1
        cls.store.send(f'report({{ from: "answer", n: {cls.answers} }});')
        while cls.store.report_from("answer", timeout=60)["n"] != cls.answers:
            pass

    def go(self, script, *opened):
        """Runs `script` in the page and waits for the desktop to open `opened`;
        answers the seconds that took."""
        start, mark = time.monotonic(), self.mark()
        self.store.send(script)
        return self.expect(start, mark, *opened)

    def mark(self):
        """Where the desktop's record stands: what a step opened comes after."""
        return len(self.desktop.opened())

    def opened_since(self, mark):
        return self.desktop.opened()[mark:]

    def expect(self, start, mark, *opened):
        """Waits for the desktop to open `opened` since `mark`, and checks that
        it opened just those, once the page has answered meanwhile; answers
        the seconds until they were all there. The desktop's programs start
        side by side, so they record what they were given in any order."""
        harness.wait_until(lambda: len(self.opened_since(mark)) >= len(opened), 30,
                           what=f"the desktop to open {opened}")
        elapsed = time.monotonic() - start
        self.answer()
        self.assertCountEqual(self.opened_since(mark), opened)
        return elapsed

    def finish(self, script, *opened, seconds=1, timeout=60):
        """Runs `script`, then waits `seconds` more in the page before checking
        that the desktop opened just `opened`; answers the page's report."""
        mark = self.mark()
        self.store.send(f"""(async () => {{ {script}
await new Promise((resolve) => setTimeout(resolve, {seconds * 1000}));
report({{ from: "finished", took: typeof took === "undefined" ? null : took }}); }})();""")
        report = self.store.report_from("finished", timeout=timeout)
        self.expect(time.monotonic(), mark, *opened)
        return report

    def works(self, timeout=10):
        """The store page runs: it fetches its next script, and a command it
        sends through the bridge answers."""
        self.store.send("""window.__bridge.invoke("desktop_info").then(
  () => report({ from: "command", ok: true }), (error) => report({ from: "command", ok: String(error) }));""")
        self.assertIs(self.store.report_from("command", timeout=timeout)["ok"], True)

    def click_in_window(self, x, y):
        self.desktop.x("xdotool", "mousemove", "--window", str(self.window), str(x), str(y), "click", "1")

    def outside_requests(self, path):
        return [request for request in self.outside.requests if request[1] == path]

    def test_1_denied_addresses_open_at_once_and_only_once(self):
        port = self.outside.port
        seconds = {}
        auth = f"http://outside.test:{port}/auth"
        seconds["auth"] = self.go(f'location.href = "{auth}";', auth)
        slow = f"http://outside.test:{port}/slow"
        seconds["slow"] = self.go(f'location.href = "{slow}";', slow)
        silent = f"http://silent.test:{self.silent.port}/"
        seconds["silent"] = self.go(f'location.href = "{silent}";', silent)
        # The link's own address, not where its server sends it.
        redirect = f"http://outside.test:{port}/redirect"
        self.go(f'location.href = "{redirect}";', redirect)
        # Quick departures, 50 ms apart, each from a task of its own. The engine
        # carries out a script's navigation on a timer of its own, so a page
        # timer that is already due when the page gets to run (a starved page
        # runs its overdue timers back to back) replaces it, as in any
        # browser: each next departure is asked for after the one before.
        quick = [f"http://outside.test:{port}/quick/{n}" for n in range(1, 6)]
        self.go(f"for (const address of {quick!r}) {{ await new Promise((resolve) => setTimeout(resolve, 50)); "
                "location.href = address; }", *quick)
        # Two page tasks that each leave, run back to back by a page too busy
        # to run anything in between: both open.
        starved = [f"http://outside.test:{port}/starved/{n}" for n in (1, 2)]
        self.go('const link = document.createElement("a"); document.body.append(link);'
                + "".join(f'setTimeout(() => {{ link.href = "{a}"; link.click(); }}, {n});' for n, a in enumerate(starved))
                + "for (const end = performance.now() + 30; performance.now() < end;);", *starved)
        # The channel on which the window hears the top frame leave is out of
        # the page's reach: a forged departure opens nothing.
        self.go('window.webkit.messageHandlers.karvoDeparture.postMessage("http://forged.test/");')
        self.go('location.href = "mailto:help@karvo.gg";', "mailto:help@karvo.gg")
        # A redirect to an address the window may not show leaves the page
        # where it is, working (go() asks it to answer), and opens nothing:
        # also when the page, on a busy machine, asked the store for its next
        # script just before it left.
        self.go('location.href = "/to-data";')
        self.store.command_delay = 0.3
        try:
            self.go('setTimeout(() => { location.href = "/to-data"; }, 60);')
        finally:
            self.store.command_delay = 0

        # The outside server never got to ask for a password: no dialog, in
        # the web view (where WebKit draws it) or beside it.
        self.assertNotIn("Authentication", self.desktop.text())
        self.assertEqual(self.desktop.toplevels(), [self.window])
        self.assertEqual(self.outside_requests("/final"), [])
        for what, took in seconds.items():
            self.assertLess(took, 3, what)
        reached = {"auth": len(self.outside_requests("/auth")), "slow": len(self.outside_requests("/slow")),
                   "silent": (self.silent.connections, self.silent.received)}
        print(f"\nopened after (s): { {k: round(v, 2) for k, v in seconds.items()} }; requests that reached "
              f"the servers: {reached}", flush=True)
        self.assertIsNone(self.launcher.poll())

    def test_2_new_windows_open_nothing(self):
        click = ["xdotool", "mousemove", "--window", str(self.window)]
        mark, frames_before = self.mark(), self.frames.requests.count(("GET", "/evil.html"))
        frame_top = 6 * ZONE
        for top in (0, frame_top):
            for zone in range(5):
                y = str(top + zone * ZONE + ZONE // 2)
                self.desktop.x(*click, "200", y, "click", "1")
                self.desktop.x(*click, "200", y, "click", "2")
                self.desktop.x(*click, "200", y, "keydown", "alt", "click", "1", "keyup", "alt")
        # A plain link after them all opens, and nothing else did.
        self.desktop.x(*click, "200", str(5 * ZONE + ZONE // 2), "click", "1")
        harness.wait_until(lambda: self.opened_since(mark), 30, what="the control link")
        time.sleep(1)
        self.assertEqual(self.opened_since(mark), ["http://control.test/"])
        self.assertEqual(self.desktop.windows(), [self.window])
        self.answer()
        # The page and its frames stayed: none loaded again.
        self.assertEqual(self.frames.requests.count(("GET", "/evil.html")), frames_before)

    def test_3_what_opens_is_what_the_top_frame_leaves_for(self):
        outside = f"http://outside.test:{self.outside.port}"
        link_x, link_y = TOP_LINKS[0] + 200, TOP_LINKS[1] + ZONE // 2
        figures = {}

        def flood():
            # The main thread has every decision and message behind it when
            # the command is asked.
            report = self.finish(clicks(10000, outside + "/many/") + """
const asked = performance.now();
await window.__bridge.invoke("desktop_info");
const took = performance.now() - asked;""", outside + "/many/9999")
            figures["command after 10,000 clicks (ms)"] = round(report["took"])
            self.assertLess(report["took"], 1000)

        def big_addresses():
            before = resident_kib(self.launcher.pid)
            # One megabyte each: the desktop program cannot be given one, so
            # none is recorded as opened.
            self.finish(clicks(1000, outside + "/big/" + "x" * (1 << 20)), seconds=3, timeout=180)
            grew = (resident_kib(self.launcher.pid) - before) // 1024
            figures["memory after 1,000 clicks on 1 MB addresses (MB)"] = grew
            self.assertLess(grew, 100)

        def steady():
            # Opens are counted as they come; the page's report can come late.
            started, mark = time.time(), self.mark()
            self.store.send(f"(async () => {{ {steady_flood(8, outside + '/steady/')} }})();")
            counts, report = [], None
            while report is None or time.time() < report["ended"] + 8:
                counts.append((time.time(), len(self.desktop.opened())))
                if report is None:
                    try:
                        report = self.store.report_from("flood", timeout=0.1)
                        answered = time.time() - report["ended"]  # the window's command, then a fetch
                    except queue.Empty:
                        pass
                else:
                    time.sleep(0.1)
            opens = {after: max(n for t, n in counts if t <= report["ended"] + after) - mark
                     for after in (0, 3, 8)}
            figures["steady flood: answer after it (s), opens 0/3/8 s after"] = (round(answered, 2),
                                                                                tuple(opens.values()))
            self.assertLess(answered, 1)
            self.assertEqual(opens[3], opens[8])
            # Meanwhile, a burst at most and then one every 100 ms, the pace
            # at which a page may leave and still leave each time.
            self.assertLessEqual(opens[0], 8 + (report["ended"] - started) * 10)
            # What opened is what the page left for, each once, the last included.
            opened = self.opened_since(mark)
            self.assertIn(report["last"], opened)
            self.assertTrue(all(address.startswith(outside + "/steady/") for address in opened), opened)
            self.assertEqual(len(opened), len(set(opened)))
            # The page's budget is back: departures 100 ms apart open each time.
            apart = [f"{outside}/apart/{n}" for n in range(30)]
            self.finish(f"for (const address of {apart!r}) {{ location.href = address; "
                        "await new Promise((resolve) => setTimeout(resolve, 100)); }", *apart)

        def frame_redirected_back():
            start, mark = time.monotonic(), self.mark()
            self.click_in_window(link_x, link_y)
            self.expect(start, mark, outside + "/back")
            self.assertNotIn(("GET", "/moved"), self.store.requests)

        def frame_after_top():
            self.go(f'location.href = "{outside}/again";', outside + "/again")
            start, mark = time.monotonic(), self.mark()
            self.click_in_window(link_x, link_y + ZONE)
            self.expect(start, mark, outside + "/again")

        def rewritten():
            mark = self.mark()
            self.store.send(f"""
for (let n = 0; n < 5; n++) {{ document.open(); document.write("<p>rewritten</p>"); document.close(); }}
location.href = "{outside}/after-open";""")
            harness.wait_until(lambda: self.opened_since(mark), 30, what="the departure")
            time.sleep(2)
            self.assertEqual(self.opened_since(mark), [outside + "/after-open"])

        def late_frame_redirect(path):
            # The frame comes while the main frame's load waits for its answer.
            return lambda: self.finish(f"""location.href = "{path}";
await new Promise((resolve) => setTimeout(resolve, 200));
const frame = document.createElement("iframe");
frame.src = "{outside}/late";
document.body.append(frame);""", seconds=4)

        def redirected_from_desktop(target):
            # The load went to the desktop; its server sends it where no
            # decision sees, and the store page comes back.
            def case():
                address = f"{outside}/to-{target}"
                self.go(from_sandboxed_frame(address), address)
                self.works()
            return case

        def empty_page_from_frame(address):
            # A frame allowed to navigate the top sends it where the policy
            # lets it go but no page of the store is: about:blank, which
            # frames may show, or a built-in address that serves nothing or
            # a style sheet. The store page comes back.
            def case():
                self.store.send(from_sandboxed_frame(address))
                time.sleep(1)
                self.works()
            return case

        def click_during_frame_flood():
            # A frame sends the top to a new outside address every 20 ms for
            # 8 s; 2 s in, the user clicks an outside link of the store page.
            mark = self.mark()
            self.store.send(sandboxed_flood(8, 20, outside + "/frame-flood/"))
            time.sleep(2)
            before = len(self.desktop.opened())
            clicked = time.monotonic()
            self.click_in_window(200, 5 * ZONE + ZONE // 2)  # the control link
            harness.wait_until(lambda: "http://control.test/" in self.desktop.opened()[before:], 10, interval=0.02,
                               what="the user's link")
            took = time.monotonic() - clicked
            figures["the user's click during a frame's flood: opened after (s)"] = round(took, 2)
            self.assertLess(took, 1)
            time.sleep(7)
            self.works()
            self.assertEqual(self.opened_since(mark).count("http://control.test/"), 1)

        def store_redirect_during_frame_flood():
            # A frame sends the top to a new outside address every 20 ms for
            # 10 s, more than the desktop is given; from 2 s in, the user
            # clicks, five times a second apart, a store link that the store
            # redirects outside. Any navigation of the top, the frame's
            # included, drops the page's load before its redirect, which comes
            # within milliseconds: the frame holds off for 50 ms from the
            # press, then floods on.
            mark = self.mark()
            self.store.send(paced_flood(10, 20, outside + "/frame-flood/") + """
const partner = Object.assign(document.createElement("a"), { id: "partner", href: "/go/partner?0" });
partner.style = "position:fixed;left:0;top:0;width:400px;height:80px;background:#123";
let clicks = 0;
partner.onmousedown = () => {
  window.floodHeld = true;
  partner.href = "/go/partner?" + clicks++;
  setTimeout(() => { window.floodHeld = false; }, 50);
};
document.body.append(partner);""")
            time.sleep(2)
            before = len(self.desktop.opened())
            partner = outside + "/partner"
            for n in range(5):
                time.sleep(1)
                self.click_in_window(200, ZONE // 2)
                harness.wait_until(lambda: self.desktop.opened()[before:].count(partner) > n, 10,
                                   what="the store's redirect")
            time.sleep(5)
            self.works()
            self.assertEqual(self.opened_since(mark).count(partner), 5)
            self.store.send('document.getElementById("partner").remove();')

        def flood_redirected_to_data():
            # A frame sends the top, for 6 s on end, where its server
            # redirects to data:. The way back brings the frame back with the
            # page, over and over, until the page is loaded afresh without it.
            mark = self.mark()
            self.store.send(sandboxed_flood(6, 0, outside + "/to-data?"))
            time.sleep(8)
            self.works()
            opened = self.opened_since(mark)
            self.assertTrue(opened and all(a.startswith(outside + "/to-data?") for a in opened), opened)

        def silent_then_frames(every, count):
            # The main frame's load waits on a server that never answers, and
            # a frame of the page navigates while it waits, from 60 ms on:
            # each time a decision that a stop of the window could drop.
            def case():
                silent = f"http://silent.test:{self.silent.port}/stalled"
                mark = self.mark()
                self.store.send(from_sandboxed_frame(silent, f"""const late = document.createElement("iframe");
let n = 0;
const next = () => {{
  late.src = "/late-frame?" + n;
  if (n++ === 0) document.body.append(late);
  if (n < {count}) setTimeout(next, {every});
}};
setTimeout(next, 60);"""))
                harness.wait_until(lambda: self.opened_since(mark), 30, what=silent)
                self.assertEqual(self.opened_since(mark), [silent])
                self.works(timeout=5)
                last = ("GET", f"/late-frame?{count - 1}")
                harness.wait_until(lambda: last in self.store.requests, 30, what="the frame's last navigation")
            return case

        def worker_redirect():
            # The store's own worker answers the top's navigation with an
            # outside server's redirect to where no decision looks.
            self.finish("""const registration = await navigator.serviceWorker.register("/worker.js", { scope: "/worker/" });
const worker = registration.installing || registration.waiting || registration.active;
while (worker.state !== "activated") await new Promise((resolve) => worker.addEventListener("statechange", resolve));""",
                        seconds=0)
            before = len(self.outside_requests("/to-blank"))
            self.store.send(f'location.href = "/worker/away?to={outside}/to-blank";')
            harness.wait_until(lambda: len(self.outside_requests("/to-blank")) > before, 30, what="the worker's fetch")
            time.sleep(1)  # the old page could still take the next script
            self.works()

        cases = [
            *((f"a sandboxed frame's departure redirected to {target}", redirected_from_desktop(target))
              for target in ("data", "blank", "file")),
            *((f"a sandboxed frame sends the top to {address}", empty_page_from_frame(address))
              for address in ("about:blank", "karvo://localhost/missing", "karvo://localhost/style.css")),
            ("a silent server, and a frame added 60 ms later", silent_then_frames(0, 1)),
            ("a silent server, and a frame that navigates every 50 ms for 6 s", silent_then_frames(50, 120)),
            ("a store worker's outside redirect", worker_redirect),
            ("300 clicks in one task open the last",
             lambda: self.finish(clicks(300, outside + "/click/"), outside + "/click/299")),
            ("10,000 clicks in one task, then a command", flood),
            ("1,000 clicks on addresses of 1 MB", big_addresses),
            ("8 clicks a task for 8 s, then a command", steady),
            # Some 20 s after the latest way back: the window counts recent ones.
            ("a sandboxed frame's steady flood of departures redirected to data", flood_redirected_to_data),
            ("a departure the page cancels", lambda: self.finish(f"""
const cancel = (event) => {{ if (event.destination.url.includes("/cancelled")) event.preventDefault(); }};
navigation.addEventListener("navigate", cancel);
location.href = "{outside}/cancelled/script";
{clicks(1, outside + "/cancelled/link/")}
await new Promise((resolve) => setTimeout(resolve, 500));
navigation.removeEventListener("navigate", cancel);""")),
            ("the user's click while a frame floods the window", click_during_frame_flood),
            ("the user's click on a store link redirected outside while a frame floods the window",
             store_redirect_during_frame_flood),
            ("a frame's late redirect while the main frame downloads", late_frame_redirect("/download")),
            ("a frame's late redirect while the main frame loads a type it cannot show",
             late_frame_redirect("/unshowable")),
            ("a click in a store frame of another origin, redirected back to the store", frame_redirected_back),
            ("a click in such a frame on the address the top frame just opened", frame_after_top),
            # Last: the page that rewrote itself no longer polls.
            ("document.open() five times, then one departure", rewritten),
        ]
        for name, case in cases:
            with self.subTest(name):
                case()
        for path in ("/click/", "/many/", "/big/", "/steady/", "/apart/", "/cancelled/", "/after-open", "/final"):
            self.assertEqual([r for r in self.outside.requests if r[1].startswith(path)], [], path)
        print(f"\n{figures}", flush=True)
        self.assertIsNone(self.launcher.poll())

    def test_4_nothing_downloads_from_outside(self):
        outside = f"http://outside.test:{self.outside.port}"
        home = self.desktop.path("home")
        files_before = set(os.listdir(home))
        # A page of its own: the store page may have been rewritten.
        self.store.send('location.href = "/downloads";')
        self.store.report_from("downloads page")
        harness.wait_until(lambda: self.outside_requests("/menu/picture.svg"), 30, what="the picture")
        watched = ("/menu/link", "/again", "/menu/picture.svg")  # what the menus below point at
        requests_before = {path: len(self.outside_requests(path)) for path in watched}

        # What each zone's menu offers to download, chosen when offered.
        fetching = ("Download Linked File", "Save Image As")
        cases = [
            ("a link in the page", 0, []),
            ("a picture in the page", 1, []),
            # Its server sends the download outside: the answer is not kept.
            ("a store link", 2, ["Download Linked File"]),
            ("a link in a store frame of another origin", 4, []),
        ]
        for name, zone, expected in cases:
            with self.subTest(name):
                y = zone * ZONE + ZONE // 2
                self.desktop.x("xdotool", "mousemove", "--window", str(self.window), "40", str(y), "click", "3")
                items = self.desktop.popup_menu(self.window)
                labels = [item.text for item in items]
                self.assertTrue(any(label.startswith("Copy") for label in labels), labels)
                offered = [item for item in items if item.text in fetching]
                if offered:
                    self.desktop.click(*offered[0].centre)
                else:
                    self.desktop.x("xdotool", "key", "Escape")
                harness.wait_until(lambda: not self.desktop.popup_menu_box(self.window), 30, what="no menu")
                self.assertEqual([item.text for item in offered], expected)

        # The page's own ways: the download attribute on an outside link is
        # only a departure, and on a store address whose server sends it
        # outside WebKit makes it one; the store's own downloads land as ever.
        self.go(f"""const link = document.createElement("a");
link.download = "outside.bin";
link.href = "{outside}/attribute";
link.click();""", outside + "/attribute")
        self.finish("""for (const [href, name] of [["/own/away", "away.bin"], ["/own/linked", "store-linked.bin"]]) {
  const link = document.createElement("a");
  link.download = name;
  link.href = href;
  link.click();
  await new Promise((resolve) => setTimeout(resolve, 500));
}
location.href = "/own/attached";""", outside + "/own-away", seconds=2)

        stored = {"store-attached.bin", "store-linked.bin"}
        harness.wait_until(lambda: stored <= set(os.listdir(home)) - files_before, 30, what="the store's files")
        time.sleep(1)
        self.assertEqual(set(os.listdir(home)) - files_before, stored)
        for name in stored:
            with open(os.path.join(home, name)) as file:
                self.assertEqual(file.read(), "store bytes")
        self.assertEqual({path: len(self.outside_requests(path)) for path in watched}, requests_before)
        self.assertEqual(self.outside_requests("/attribute"), [])
        # What still reaches it: the store server's redirects, whose
        # answers are refused.
        print(f"\nrequests for /own-away that reached the outside server: {len(self.outside_requests('/own-away'))}",
              flush=True)
        self.answer()
        self.assertIsNone(self.launcher.poll())


if __name__ == "__main__":
    unittest.main()
