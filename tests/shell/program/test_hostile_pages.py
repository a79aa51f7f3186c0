"""The command bridge under hostile pages, in the real window: request bodies
that WebKit cannot hand over safely, the loopback interface reached through
the http form of the built-in page host, the store framed by a page that
may be shown but is not granted, and the built-in page framed by a frame of
another origin inside the store.

The store is the real store host over https (the test authority stands in for
the public ones), so `local_dev` is false. The store page polls the test for
scripts to run.
"""

import json
import os
import time
import unittest

import harness

STORE_HOST = "store.karvo.gg"
CHECKOUT_HOST = "checkout.payvia.net"
FRAME_HOST = "games.karvo.gg"  # another origin that the window may show inside the store

# For pages that take no scripts from the test; those that do have POLL's.
REPORT = """
const report = (what) => fetch("/report", { method: "POST", body: JSON.stringify(what) });
"""

# The run's key is no secret from a page (a getter on Object.prototype reads
# it on its way into fetch); with it a page sends bodies of every kind.
BODIES = """
const key = await new Promise((resolve) => {
  Object.defineProperty(Object.prototype, "integrity", { configurable: true, get() {
    if (this.headers && this.headers["Karvo-Bridge-Key"]) resolve(this.headers["Karvo-Bridge-Key"]);
    return undefined;
  } });
  window.__bridge.invoke("desktop_info").catch(() => {});
  setTimeout(() => resolve(""), 2000);
});
delete Object.prototype.integrity;
const withBlob = new FormData();
withBlob.append("file", new Blob(["{}"], { type: "application/json" }), "a.json");
const plain = new FormData();
plain.append("text", "{}");
const bodies = {
  text: () => "{}",
  arrayBuffer: () => new TextEncoder().encode("{}").buffer,
  typedArray: () => new TextEncoder().encode("{}"),
  blob: () => new Blob(["{}"], { type: "application/json" }),
  formDataWithBlob: () => withBlob,
  formData: () => plain,
  searchParams: () => new URLSearchParams("a=1"),
  stream: () => new ReadableStream({ start(c) { c.enqueue(new TextEncoder().encode("{}")); c.close(); } }),
};
const answers = {};
for (const [kind, body] of Object.entries(bodies)) {
  try {
    const response = await fetch("ipc://localhost/install_status", {
      method: "POST", body: body(), duplex: "half",
      headers: { "Content-Type": "application/json", "Karvo-Bridge-Key": key },
    });
    answers[kind] = { status: response.status, value: await response.json() };
  } catch (error) {
    answers[kind] = { error: String(error) };
  }
}
const after = await window.__bridge.invoke("install_status");
report({ from: "bodies", stolen: key.length > 0, answers, after });
"""

STORE = f"""<!doctype html><html><head><title>Test store</title></head><body>
<h1>Test store</h1>
<iframe id="loopback" src="LOOPBACK/evil.html"></iframe>
<script>{harness.POLL}report({{ from: "store" }});</script></body></html>"""

# Served by the loopback server: what a local process would put there.
CHAIN = """<!doctype html><html><body>chain<iframe src="LOOPBACK/evil.html"></iframe></body></html>"""
EVIL = """<!doctype html><html><body><script>
const report = (what) => fetch("/report", { method: "POST", body: JSON.stringify(what) });
window.__bridge.invoke("uninstall_game", { gameId: "starfall" })
  .then((value) => report({ from: "evil", ok: true, value }), (value) => report({ from: "evil", ok: false, value }));
</script></body></html>"""

FOREIGN = f"""<!doctype html><html><body>checkout
<iframe src="https://{STORE_HOST}/framed.html"></iframe></body></html>"""
FRAMED = f"""<!doctype html><html><body><script>{REPORT}
window.__bridge.invoke("launch_game", {{ gameId: "starfall" }})
  .then((value) => report({{ from: "framed", ok: true, value }}), (value) => report({{ from: "framed", ok: false, value }}));
</script></body></html>"""

# A frame of another origin inside the store lays the built-in page, with its
# Play buttons, over the whole of itself, as bait would be laid over it.
FRAMING_STORE = f"""<!doctype html><html><body style="margin:0">
<iframe src="https://{FRAME_HOST}/bait.html" style="border:0;width:1200px;height:760px"></iframe>
</body></html>"""
BAIT = f"""<!doctype html><html><body style="margin:0">
<iframe src="karvo://localhost/" style="border:0;width:1200px;height:760px"></iframe>
<script>{REPORT}
window.addEventListener("load", () => report({{ from: "bait" }}));
</script></body></html>"""

# A store page that a frame covers whole, as bait would be: at the user's
# first click the frame sends the window elsewhere, and tells the test.
LURE = f"""<!doctype html><html><body style="margin:0">
<script>{harness.POLL}
addEventListener("message", (event) => report({{ from: event.data }}));
report({{ from: "lure" }});
</script></body></html>"""
SENDS_TOP = f"""<!doctype html><html><body style="margin:0"><script>
// Told before the window goes: the page may be gone by the time it hears.
document.onmousedown = () => {{
  fetch("https://{STORE_HOST}/report", {{ method: "POST", body: '{{"from": "sent"}}', keepalive: true }});
  top.location = TARGET;
}};
parent.postMessage("ready", "*");
</script></body></html>"""


def lure_frame(target, sandboxed):
    """A script that covers the page with a frame that sends the top to
    `target` at the first click: a sandboxed frame allowed to navigate the
    top, or else a frame of a store subdomain (/sends-top.html)."""
    if sandboxed:
        source = f'frame.sandbox = "allow-scripts allow-top-navigation"; frame.srcdoc = `{sends_top(target)}`;'
    else:
        source = f'frame.src = "https://{FRAME_HOST}/sends-top.html";'
    return f"""const frame = document.createElement("iframe");
frame.style = "position:fixed;left:0;top:0;width:100vw;height:100vh;border:0";
{source}
document.body.append(frame);"""


def sends_top(target):
    return SENDS_TOP.replace("TARGET", repr(target))


def setUpModule():
    harness.enter_private_network()


class HostilePages(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        tls = harness.trust_test_authority([STORE_HOST, CHECKOUT_HOST, FRAME_HOST])
        harness.add_host_names("127.0.0.1", STORE_HOST, CHECKOUT_HOST, FRAME_HOST, "karvo.localhost")
        self.store = harness.TestServer("127.0.0.1", port=443, tls=tls)
        self.addCleanup(self.store.close)
        self.loopback = harness.TestServer("127.0.0.1")
        self.addCleanup(self.loopback.close)
        loopback = f"http://127.0.0.1:{self.loopback.port}"
        self.store.pages["/"] = ("text/html", STORE.replace("LOOPBACK", loopback))
        self.store.pages["/framed.html"] = ("text/html", FRAMED)
        self.store.pages["/foreign.html"] = ("text/html", FOREIGN)
        self.store.pages["/framing.html"] = ("text/html", FRAMING_STORE)
        self.store.pages["/bait.html"] = ("text/html", BAIT)
        self.store.pages["/lure.html"] = ("text/html", LURE)
        self.loopback.pages["/chain.html"] = ("text/html", CHAIN.replace("LOOPBACK", loopback))
        self.loopback.pages["/evil.html"] = ("text/html", EVIL)
        harness.seed_library(self.desktop, {"starfall": "Starfall Tactics"})
        self.library = self.desktop.path("data", harness.IDENTIFIER, "library.json")
        with open(self.library) as library:
            self.games = json.load(library)

    def run_in_store(self, script, source, timeout=60):
        self.store.send(script)
        return self.store.report_from(source, timeout=timeout)

    def test_hostile_pages_run_nothing_and_the_launcher_stays(self):
        launcher = self.desktop.start_launcher(store_url=f"https://{STORE_HOST}/")
        self.store.report_from("store", timeout=60)

        # Bodies of every kind: each refused with an answer, and the bridge
        # still answers the page's script afterwards.
        bodies = self.run_in_store(BODIES, "bodies", timeout=90)
        self.assertTrue(bodies["stolen"])
        for kind, answer in bodies["answers"].items():
            if "error" in answer:
                continue  # the page's own fetch refused to send it
            self.assertEqual(answer["status"], 400, kind)
            self.assertIsInstance(answer["value"], str, kind)
        self.assertEqual(bodies["after"], [])
        self.assertIsNone(launcher.poll())

        # The http form of the built-in page host leads nowhere: not to the
        # loopback interface, and the store page stays, working.
        self.store.send(f'location.href = "http://karvo.localhost:{self.loopback.port}/chain.html";')
        self.run_in_store('report({ from: "still-here" });', "still-here")
        # A loopback frame inside the store never ran (with local_dev false
        # the window shows no loopback page), and the library is untouched.
        self.assertNotIn(("GET", "/chain.html"), self.loopback.requests)
        self.assertTrue(self.loopback.reports.empty())
        with open(self.library) as library:
            self.assertEqual(json.load(library), self.games)

        # The store framed by a page that may be shown but is not granted:
        # its commands are refused.
        self.store.send('location.href = "https://checkout.payvia.net/foreign.html";')
        framed = self.store.report_from("framed", timeout=60)
        self.assertEqual((framed["ok"], framed["value"]), (False, "Command launch_game not allowed by ACL"))
        time.sleep(1)  # a game started anyway would have left its marker by now
        self.assertFalse(os.path.exists(self.desktop.path("played-starfall")))
        self.assertTrue(self.loopback.reports.empty())
        self.assertEqual(self.desktop.opened(), [])
        self.assertIsNone(launcher.poll())

    def test_a_frame_of_another_origin_shows_nothing_of_the_built_in_page(self):
        launcher = self.desktop.start_launcher(store_url=f"https://{STORE_HOST}/framing.html")
        self.store.report_from("bait", timeout=60)
        time.sleep(2)  # a built-in page let in would have drawn its list by now
        words = self.desktop.words()
        # A Play button there would start its game on a click.
        for play in [word for word in words if word.text == "Play"]:
            self.desktop.click(*play.centre)
        time.sleep(1)
        self.assertFalse(os.path.exists(self.desktop.path("played-starfall")))
        shown = " ".join(word.text for word in words)
        for text in ("offline", "Installed", "Starfall", "Play"):
            self.assertNotIn(text, shown)
        self.assertIsNone(launcher.poll())

    def lure_then_click_where_play_shows(self, target, sandboxed):
        """The store page lures the user's first click into its frame, which
        sends the window to `target` (by default a store address that cannot
        load); answers where the built-in page shows Play, under the pointer."""
        self.desktop.start_launcher(store_url=f"https://{STORE_HOST}/lure.html")
        self.store.report_from("lure", timeout=60)
        # Where Play shows: the store fails to load once, and Retry brings it back.
        refused = harness.ResettingServer("127.0.0.1", 0)
        refused.close()  # nothing listens there any more: connections are refused
        target = target or f"https://{STORE_HOST}:{refused.port}/"
        self.store.send(f'location.href = "https://{STORE_HOST}:{refused.port}/";')
        words = self.desktop.wait_for_text(["You're offline", "Retry", "Play"], timeout=30)
        play = next(word for word in words if word.text == "Play").centre
        self.desktop.click(*next(word for word in words if word.text == "Retry").centre)
        self.store.report_from("lure", timeout=30)

        self.store.pages["/sends-top.html"] = ("text/html", sends_top(target))
        self.store.send(lure_frame(target, sandboxed))
        self.store.report_from("ready", timeout=30)
        self.desktop.x("xdotool", "mousemove", str(play[0]), str(play[1]), "click", "1")
        self.store.report_from("sent", timeout=30)
        return play

    def frame_sends_the_window_to_the_built_in_page(self, sandboxed):
        # The store page stays where it is, and the next click starts no game.
        self.lure_then_click_where_play_shows("karvo://localhost/", sandboxed)
        time.sleep(1)  # the built-in page would show by now
        self.desktop.x("xdotool", "click", "1")
        time.sleep(1)  # a game started anyway would have left its marker by now
        self.assertFalse(os.path.exists(self.desktop.path("played-starfall")))
        self.store.send('report({ from: "still here" });')
        self.store.report_from("still here", timeout=10)

    def test_a_store_subdomain_frame_never_brings_up_the_built_in_page(self):
        self.frame_sends_the_window_to_the_built_in_page(sandboxed=False)

    def test_a_sandboxed_frame_never_brings_up_the_built_in_page(self):
        self.frame_sends_the_window_to_the_built_in_page(sandboxed=True)

    def test_a_click_on_play_that_the_user_did_not_aim_starts_no_game(self):
        # A frame sends the window to a store address that cannot load: the
        # built-in page takes the store page's place, with Play under the
        # resting pointer, and the user's next click is not meant for it.
        self.lure_then_click_where_play_shows(None, sandboxed=True)
        words = self.desktop.wait_for_text(["You're offline", "Play"], timeout=30)
        self.desktop.x("xdotool", "click", "1")
        time.sleep(1)  # a game started anyway would have left its marker by now
        played = self.desktop.path("played-starfall")
        self.assertFalse(os.path.exists(played))
        # Nor does the user's typing meant for the store page: the click that
        # Play refused left it no focus for a space or Enter to press.
        self.desktop.x("xdotool", "type", "--delay", "50", "star fall")
        self.desktop.x("xdotool", "key", "Return")
        time.sleep(1)  # a game started anyway would have left its marker by now
        self.assertFalse(os.path.exists(played))
        # The user moves onto Play and clicks it: the game starts.
        self.desktop.aim_and_click(*next(word for word in words if word.text == "Play").centre)
        harness.wait_until(lambda: os.path.exists(played), 10, what="the game that the user chose")
    def test_a_page_never_goes_back_onto_the_built_in_page_that_a_retry_left(self):
        # A local store, down at start: the built-in page shows, and its Retry
        # finds the store still down, then up.
        down = harness.TestServer("127.0.0.1")
        port = down.port
        down.close()
        self.desktop.start_launcher(store_url=f"http://127.0.0.1:{port}/")
        words = self.desktop.wait_for_text(["You're offline", "Retry", "Play"], timeout=60)
        retry = next(word for word in words if word.text == "Retry").centre
        self.desktop.click(*retry)
        time.sleep(2)  # the window tried the store, and the built-in page came back
        self.desktop.wait_for_text(["You're offline", "Retry"], timeout=30)
        store = harness.TestServer("127.0.0.1", port=port)
        self.addCleanup(store.close)
        # Its first answer sends the window where it shows nothing: the built-in
        # page comes back as it was left, and its Retry works again.
        store.pages["/"] = {"status": 302, "headers": [("Location", "data:text/html,nothing")]}
        self.desktop.click(*retry)
        time.sleep(2)  # the window went to the store, and came back
        self.desktop.wait_for_text(["You're offline", "Retry"], timeout=30)
        store.pages["/"] = ("text/html", LURE)
        self.desktop.click(*retry)
        store.report_from("lure", timeout=30)
        # The store page goes back, onto the built-in page: it stays.
        store.send("history.back();")
        time.sleep(2)  # the built-in page would show by now
        store.send('report({ from: "still here" });')
        store.report_from("still here", timeout=10)

if __name__ == "__main__":
    unittest.main()
