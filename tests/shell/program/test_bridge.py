"""The command bridge and its permissions, seen from pages in the real window.

The store is a local development server (http on 127.0.0.1, which the
permission table grants every command). Its page calls the commands through
window.__bridge and posts what came back to the server. A sandboxed frame
(origin "null") does the same, and so does a request that did not go through
the bridge's script. A frame from an origin that the window may not show
(127.0.0.2) never loads at all.
"""

import unittest

import harness

CALL_ALL = """
async function callAll(calls) {
  const results = [];
  for (const [command, args] of calls) {
    try {
      results.push({ command, ok: true, value: await window.__bridge.invoke(command, args) });
    } catch (error) {
      results.push({ command, ok: false, value: error });
    }
  }
  return results;
}
function report(origin, what) {
  return fetch(origin + "/report", { method: "POST", mode: "no-cors", body: JSON.stringify(what) });
}
"""

STORE_CALLS = """[
  ["installed_games", {}],
  ["desktop_info", {}],
  ["install_status", {}],
  ["cancel_install", { gameId: "starfall" }],
  ["launch_game", {}],
  ["launch_game", { gameId: "never-installed" }],
  ["uninstall_game", { gameId: "../escape" }],
  ["reveal_game", { gameId: 42 }],
  ["install_game", { gameId: "g", slug: "g", title: "G", version: "1", url: "https://elsewhere.example/g.zip" }],
  ["plugin:event|listen", { event: "install-progress", handler: 1 }],
  ["plugin:opener|open_url", { url: "https://example.com/" }],
  ["no_such_command", {}],
  ["check_app_update", {}],
]"""


def store_page(report_origin, other_origin):
    sandboxed = (
        "<script>" + CALL_ALL.replace('"', "&quot;") +
        "callAll([[&quot;installed_games&quot;, {}]]).then((r) => report(&quot;" + report_origin +
        "&quot;, { from: &quot;sandboxed&quot;, results: r }));</script>")
    return f"""<!doctype html><html><head><title>Test store</title></head><body>
<h1>Test store</h1>
<iframe src="{other_origin}/frame.html"></iframe>
<iframe sandbox="allow-scripts" srcdoc="{sandboxed}"></iframe>
<script>
{CALL_ALL}
callAll({STORE_CALLS}).then((results) => report("{report_origin}", {{ from: "store", results }}));
// The same command without the bridge's script: no key.
fetch("ipc://localhost/installed_games", {{ headers: {{ "Karvo-Bridge-Args": "%7B%7D" }} }}).then((response) => response.json().then((value) => ({{ ok: response.ok, value }})))
  .catch((error) => ({{ ok: false, value: String(error) }}))
  .then((answer) => report("{report_origin}", {{ from: "keyless", answer }}));
</script></body></html>"""


def frame_page(report_origin):
    return f"""<!doctype html><html><body><script>
{CALL_ALL}
callAll([["installed_games", {{}}], ["desktop_info", {{}}], ["launch_game", {{ gameId: "starfall" }}]])
  .then((results) => report("{report_origin}", {{ from: "other-origin", results }}));
</script></body></html>"""


def setUpModule():
    harness.enter_private_network()


class CommandBridge(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop()
        self.addCleanup(self.desktop.close)
        self.store = harness.TestServer("127.0.0.1")
        self.addCleanup(self.store.close)
        self.other = harness.TestServer("127.0.0.2")
        self.addCleanup(self.other.close)
        self.store.pages["/"] = ("text/html", store_page(self.store.origin, self.other.origin))
        self.other.pages["/frame.html"] = ("text/html", frame_page(self.store.origin))

    def reports(self, count):
        found = {}
        while len(found) < count:
            report = self.store.report(timeout=90)
            found[report["from"]] = report
        return found

    def test_commands_answer_granted_pages_and_refuse_the_rest(self):
        harness.seed_library(self.desktop, {"starfall": "Starfall Tactics"})
        store_url = self.store.origin + "/"
        launcher = self.desktop.start_launcher(store_url=store_url)
        reports = self.reports(3)

        answers = [(r["command"], r["ok"], r["value"]) for r in reports["store"]["results"]]
        by_index = dict(enumerate(answers))
        # Valid calls answer with their values.
        self.assertEqual(by_index[0][:2], ("installed_games", True))
        self.assertEqual([game["gameId"] for game in by_index[0][2]], ["starfall"])
        self.assertEqual(by_index[1][:2], ("desktop_info", True))
        self.assertEqual(by_index[1][2]["storeUrl"], store_url)
        self.assertEqual(by_index[2], ("install_status", True, []))
        self.assertEqual(by_index[3], ("cancel_install", True, None))
        # Argument errors and refused requests reject with their sentence.
        for index in (4, 5, 6, 7, 8):
            command, ok, value = by_index[index]
            self.assertFalse(ok, (command, value))
            self.assertIsInstance(value, str)
        self.assertIn("gameId", by_index[4][2])
        self.assertEqual(by_index[5][2], "This game is not installed")
        self.assertEqual(by_index[6][2], "Invalid game id")
        self.assertIn("gameId", by_index[7][2])
        # The framework's own commands and unknown ones are granted to no page.
        for index, command in ((9, "plugin:event|listen"), (10, "plugin:opener|open_url"),
                               (11, "no_such_command")):
            self.assertEqual(by_index[index], (command, False, f"Command {command} not allowed by ACL"))

        # The update check runs and fails: no network in the test namespace.
        command, ok, value = by_index[12]
        self.assertEqual((command, ok), ("check_app_update", False))
        self.assertIsInstance(value, str)

        # A frame of another origin is refused everything, whatever the top page is.
        for result in reports["sandboxed"]["results"]:
            self.assertEqual((result["ok"], result["value"]),
                             (False, f"Command {result['command']} not allowed by ACL"))
        self.assertNotIn("other-origin", reports)
        # A request that did not come through the bridge's script runs nothing.
        keyless = reports["keyless"]["answer"]
        self.assertFalse(keyless["ok"])
        self.assertNotIsInstance(keyless["value"], list)

        # Nothing of this opened anything on the desktop, and nothing was started.
        self.assertEqual(self.desktop.opened(), [])
        self.assertIsNone(launcher.poll())


if __name__ == "__main__":
    unittest.main()
