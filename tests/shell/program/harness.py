"""The real launcher in a real WebKitGTK window, for the GUI tests.

Every test runs in a private mount and network namespace (CTest starts it
under `unshare --mount --net`): loopback and one documentation address are all
there is, so nothing the program does can reach another machine, and the
test's own hosts file and resolver file stand in for the system's. Inside,
each test gets its own X server (Xvfb), its own session bus, its own home and
XDG folders, and a desktop whose default browser and mail program are a small
script that records what it was given.
"""

import csv
import ctypes
import http.server
import io
import json
import os
import queue
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import https_server  # noqa: E402  (the test authority's certificates)

LAUNCHER = os.environ.get("KARVO_LAUNCHER", "")
IDENTIFIER = "gg.karvo.store"


def run(*command, check=True, **kwargs):
    return subprocess.run(command, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def enter_private_network():
    """Sets up the namespace that CTest started the test in."""
    global _in_private_network
    if _in_private_network:
        return
    if os.environ.get("KARVO_GUI_NAMESPACE") != "1":
        raise RuntimeError("GUI tests run under `unshare --mount --net`; start them through CTest")
    links = run("ip", "-o", "link").stdout.decode().splitlines()
    names = {line.split(":")[1].strip().split("@")[0] for line in links}
    if names != {"lo"}:
        raise RuntimeError(f"not inside a fresh network namespace: {sorted(names)}")
    run("ip", "link", "set", "lo", "up")
    # With loopback alone glibc's AI_ADDRCONFIG makes GLib's resolver refuse
    # every name; one address on a veth pair (to which nothing is sent) fixes it.
    run("ip", "link", "add", "karvo0", "type", "veth", "peer", "name", "karvo1")
    run("ip", "addr", "add", "192.0.2.1/32", "dev", "karvo0")
    run("ip", "link", "set", "karvo0", "up")
    run("ip", "link", "set", "karvo1", "up")
    files = tempfile.mkdtemp(prefix="karvo-netns-")
    with open(os.path.join(files, "hosts"), "w") as hosts:
        hosts.write("127.0.0.1 localhost\n::1 localhost\n")
    with open(os.path.join(files, "resolv.conf"), "w") as resolv:
        resolv.write("# no name server in the test namespace\n")
    run("mount", "--make-rprivate", "/")
    run("mount", "--bind", os.path.join(files, "hosts"), "/etc/hosts")
    run("mount", "--bind", os.path.join(files, "resolv.conf"), "/etc/resolv.conf")
    # Every test's X server takes display 0: its abstract socket is private
    # to the network namespace, but the socket file in /tmp/.X11-unix is
    # shared, and each new server replaces it. A client that misses its own
    # server then lands on another test's, and that test's windows count as
    # this test's. Each server also compiles its keymap at start into
    # /var/lib/xkb/server-0.xkm, where servers starting at the same time
    # overwrite and delete each other's file and one of them dies
    # ("Failed to activate virtual core keyboard"). Folders of the test's own
    # keep the displays apart.
    for folder, mode in (("/tmp/.X11-unix", 0o1777), ("/var/lib/xkb", 0o755)):
        os.makedirs(folder, mode=mode, exist_ok=True)
        run("mount", "-t", "tmpfs", "-o", f"mode={mode:o}", "tmpfs", folder)
    _in_private_network = True


_in_private_network = False


def add_host_names(address, *names):
    """Adds names to the namespace's hosts file."""
    with open("/etc/hosts", "a") as hosts:
        hosts.write(f"{address} {' '.join(names)}\n")


def trust_test_authority(names):
    """Makes a test certificate authority, trusted in place of the system's
    authorities inside the namespace, and a server certificate for `names`;
    answers the certificate and key files."""
    folder = tempfile.mkdtemp(prefix="karvo-ca-")
    cert, key = https_server.make_certificates(folder, list(names))
    run("mount", "--bind", os.path.join(folder, "ca.pem"), "/etc/ssl/certs/ca-certificates.crt")
    return cert, key


_started = time.monotonic()


def step(text):
    """Writes a line on what the test does now, with the seconds since the
    module started, at once: a test that CTest stops for taking too long
    shows where it stood."""
    print(f"[{time.monotonic() - _started:7.1f} s] {text}", file=sys.stderr, flush=True)


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    start = time.monotonic()
    deadline = start + timeout
    step(f"waiting for {what}")
    while True:
        value = predicate()
        if value:
            step(f"... {what}: after {time.monotonic() - start:.1f} s")
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def read_words(image):
    """Tesseract's table of the words in `image`. One thread: by default
    tesseract spreads its work over a thread per core, whose threads spin
    waiting for each other, and on a machine busy with other work one
    reading then takes half a minute instead of half a second."""
    return run("tesseract", image, "stdout", "tsv", env={**os.environ, "OMP_THREAD_LIMIT": "1"}).stdout.decode()


class Word:
    def __init__(self, text, left, top, width, height):
        self.text, self.left, self.top, self.width, self.height = text, left, top, width, height

    @property
    def centre(self):
        return self.left + self.width // 2, self.top + self.height // 2


class Desktop:
    """One X server, optionally one session bus, and a private home."""

    def __init__(self, bus=True):
        self.dir = tempfile.mkdtemp(prefix="karvo-gui-")
        self.processes = []  # (Popen, whole process group?)
        self.opened_record = os.path.join(self.dir, "opened.txt")
        self.display = self._start_x_server()
        self.env = self._environment()
        if bus:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self._start_session_bus()
        else:
            # A bus address where no bus listens: connecting fails at once.
            self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.dir, "no-bus")
        self._install_default_programs()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    # -- set-up --------------------------------------------------------------

    def _start_x_server(self):
        # -noreset: by default the server resets whenever its last client
        # leaves, and drops every connection still in its set-up. Until the
        # program's window shows, the test's own short-lived clients (xdotool)
        # come and go, so the program's first connection could be dropped by
        # such a reset and it would end with "Cannot open display".
        read, write = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.processes.append((xvfb, False))
        number = b""
        with os.fdopen(read, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        return ":" + number.decode().strip()

    def _start_session_bus(self):
        address = "unix:path=" + self.path("bus")
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address, "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.processes.append((bus, False))
        bus.stdout.readline()
        return address

    def _environment(self):
        for folder in ("home", "data", "config", "cache", "system", "runtime"):
            os.makedirs(self.path(folder), mode=0o700, exist_ok=True)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.display,
            "HOME": self.path("home"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            # The machine's own default programs take no part.
            "XDG_CONFIG_DIRS": self.path("system"),
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }
        return env

    def _install_default_programs(self):
        handler = self.path("default-program.sh")
        with open(handler, "w") as script:
            script.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened_record}'\n")
        os.chmod(handler, 0o755)
        applications = self.path("data", "applications")
        os.makedirs(applications, exist_ok=True)
        types = "x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
        with open(os.path.join(applications, "karvo-test-browser.desktop"), "w") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                        f"Exec={handler} %u\nMimeType={types}\nNoDisplay=true\n")
        with open(self.path("config", "mimeapps.list"), "w") as defaults:
            defaults.write("[Default Applications]\n")
            for scheme in ("http", "https", "mailto"):
                defaults.write(f"x-scheme-handler/{scheme}=karvo-test-browser.desktop\n")
        run("update-desktop-database", applications)

    # -- the launcher --------------------------------------------------------

    def start_launcher(self, store_url="https://127.0.0.1:1/", env=None, name="launcher", cwd=None, wrapper=()):
        """Starts the program (through `wrapper`, a command that execs it, such
        as nohup) in `cwd`, by default the home folder; its WebKit processes
        share its process group."""
        full_env = dict(self.env)
        if store_url is not None:
            full_env["KARVO_STORE_URL"] = store_url
        full_env.update(env or {})
        step(f"starting {name}")
        with open(self.path(name + ".log"), "wb") as log:
            process = subprocess.Popen([*wrapper, LAUNCHER], env=full_env, stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True, cwd=cwd or self.path("home"))
        process.log_path = self.path(name + ".log")
        self.processes.append((process, True))
        return process

    def log_of(self, process):
        with open(process.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def data_root(self):
        return self.path("data", IDENTIFIER)

    # -- looking at the screen -----------------------------------------------

    def x(self, *command, check=True):
        return run(*command, env=self.env, check=check).stdout.decode()

    def windows(self, title="Karvo Store"):
        found = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", check=False)
        return [int(line) for line in found.split()]

    def toplevels(self):
        """Every window shown on the screen, whatever its title."""
        found = self.x("xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", "", check=False)
        root = int(self.x("xwininfo", "-root").split("Window id: ")[1].split()[0], 16)
        return [int(line) for line in found.split() if int(line) != root]

    def screenshot(self, name="screen"):
        path = self.path(name + ".png")
        self.x("import", "-window", "root", path)
        return path

    def words(self, name="screen"):
        """The words on screen with their boxes, read by tesseract."""
        shot = self.screenshot(name)
        words = []
        # Light text on the dark page reads best inverted. The dark text of
        # the coloured buttons is read once the page around them is white.
        buttons = ["-threshold", "40%", "-fill", "white", "-draw", "color 0,0 floodfill"]
        for variant, options in (("page", ["-negate"]), ("buttons", buttons)):
            readable = self.path(f"{name}-{variant}.png")
            run("convert", shot, "-colorspace", "Gray", *options, readable)
            table = read_words(readable)
            for row in csv.DictReader(io.StringIO(table), delimiter="\t", quoting=csv.QUOTE_NONE):
                text = (row.get("text") or "").strip()
                if text:
                    words.append(Word(text, int(row["left"]), int(row["top"]), int(row["width"]),
                                      int(row["height"])))
        return words

    def boxes_of_colour(self, colour, name="screen", min_area=200):
        """The on-screen boxes (left, top, width, height) of the areas painted
        in `colour`, such as the coloured buttons of a page."""
        shot = self.screenshot(name)
        found = run("convert", shot, "-fuzz", "8%", "-fill", "black", "+opaque", colour, "-fill", "white",
                    "-opaque", colour, "-define", "connected-components:verbose=true", "-connected-components",
                    "8", "null:").stdout.decode()
        boxes = []
        for line in found.splitlines()[1:]:
            _, box, _, area, mean = line.split()
            if mean == "srgb(255,255,255)" and int(area) >= min_area:
                size, left, top = box.replace("+", " ").split()
                width, height = size.split("x")
                boxes.append((int(left), int(top), int(width), int(height)))
        return sorted(boxes, key=lambda box: box[1])

    def text(self, name="screen"):
        return " ".join(word.text for word in self.words(name))

    def wait_for_text(self, phrases, timeout=60):
        """Waits until every phrase is on screen; answers the words."""
        found = {}

        def all_there():
            words = self.words()
            text = " ".join(word.text for word in words)
            found["words"] = words
            return all(phrase in text for phrase in phrases)

        wait_until(all_there, timeout, interval=0.5, what=f"{phrases} on screen")
        return found["words"]

    def popup_menu_box(self, beside):
        """Where the popup menu beside the window `beside` shows, as (left,
        top, width, height); None while there is none."""
        for window in self.toplevels():
            if window == beside:
                continue
            shape = self.x("xdotool", "getwindowgeometry", "--shell", str(window), check=False).split()
            box = dict(line.split("=") for line in shape)
            left, top, width, height = (int(box.get(key, -1)) for key in ("X", "Y", "WIDTH", "HEIGHT"))
            if left >= 0 and top >= 0 and width > 20 and height > 20:  # not a hidden helper window
                return left, top, width, height
        return None

    def popup_menu(self, beside, timeout=30):
        """The items of the popup menu that shows beside the window `beside`,
        as Words (one per line of text, boxes on the screen), read by
        tesseract from the menu alone, enlarged: its text is small."""
        left, top, width, height = wait_until(lambda: self.popup_menu_box(beside), timeout, what="a popup menu")
        time.sleep(0.3)  # drawn
        shot = self.screenshot("menu")
        scale = 3
        readable = self.path("menu-read.png")
        run("convert", shot, "-crop", f"{width}x{height}+{left}+{top}", "+repage", "-colorspace", "Gray",
            "-resize", f"{scale * 100}%", readable)
        table = read_words(readable)
        lines = {}
        for row in csv.DictReader(io.StringIO(table), delimiter="\t", quoting=csv.QUOTE_NONE):
            if (row.get("text") or "").strip():
                lines.setdefault((row["block_num"], row["par_num"], row["line_num"]), []).append(row)
        items = []
        for words in lines.values():
            x0, y0 = min(int(w["left"]) for w in words), min(int(w["top"]) for w in words)
            x1 = max(int(w["left"]) + int(w["width"]) for w in words)
            y1 = max(int(w["top"]) + int(w["height"]) for w in words)
            items.append(Word(" ".join(w["text"].strip() for w in words), left + x0 // scale, top + y0 // scale,
                              (x1 - x0) // scale, (y1 - y0) // scale))
        return sorted(items, key=lambda item: item.top)

    def click(self, x, y):
        step(f"click at {x},{y}")
        self.x("xdotool", "mousemove", str(x), str(y), "click", "1")

    def aim_and_click(self, x, y):
        """Moves the pointer onto the built-in page's Play at (x, y) from
        beside it, as a hand does, and clicks there: Play takes only such a
        click. The page must see each move: while it is busy the engine keeps
        only the last of the moves that wait for it, so each is followed by
        the button's lighting up under the pointer or going dark again, which
        the page draws once it handled the move."""
        step(f"aimed click at {x},{y}")
        self.x("xdotool", "mousemove", str(x - 80), str(y))
        for lit, at in ((True, x), (False, x - 80), (True, x)):
            self.x("xdotool", "mousemove", str(at), str(y))
            wait_until(lambda: self._play_lit(x, y) == lit, 30, interval=0.2,
                       what="Play " + ("lit under the pointer" if lit else "dark again"))
        self.x("xdotool", "click", "1")

    def _play_lit(self, x, y):
        """Whether the Play button around (x, y) shows lit, as under the
        pointer (brighter than its green at rest); None while it changes."""
        shot = self.screenshot("aim")
        histogram = run("convert", shot, "-crop", f"60x24+{x - 30}+{y - 12}", "+repage", "-format", "%c",
                        "histogram:info:-").stdout.decode()
        counts = []
        for line in histogram.splitlines():
            count, colour = line.split(":", 1)
            red, green, blue = (int(value) for value in colour.split("(")[1].split(")")[0].split(",")[:3])
            counts.append((int(count), green))
        green = max(counts)[1]  # the button's own colour: most of the box around its word
        return True if green > 240 else False if green < 228 else None

    def close_window(self, window):
        """Asks the window to close, as a window manager's close button does."""
        xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        display = xlib.XOpenDisplay(self.display.encode())
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        xlib.XFlush(display)
        xlib.XCloseDisplay(display)

    def opened(self):
        if not os.path.exists(self.opened_record):
            return []
        with open(self.opened_record) as record:
            return [line.rstrip("\n") for line in record]

    # -- the end -------------------------------------------------------------

    def close(self):
        step("closing the desktop")
        for process, group in reversed(self.processes):
            if process.poll() is None:
                try:
                    if group:
                        os.killpg(process.pid, signal.SIGKILL)
                    else:
                        process.kill()
                except ProcessLookupError:
                    pass
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            if process.stdout:
                process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def seed_library(desktop, games):
    """Writes library.json with `games` (id → title) and a startable program
    for each, which leaves a marker file when it runs."""
    root = desktop.data_root()
    records = {}
    for game_id, title in games.items():
        folder = os.path.join(root, "games", game_id, "1.0")
        os.makedirs(folder, exist_ok=True)
        program = os.path.join(folder, "run.sh")
        with open(program, "w") as script:
            script.write(f"#!/bin/sh\ntouch '{desktop.path('played-' + game_id)}'\n")
        os.chmod(program, 0o755)
        records[game_id] = {
            "gameId": game_id, "slug": game_id, "title": title, "version": "1.0",
            "installDir": folder, "launch": "run.sh", "sizeOnDisk": 1536, "installedAt": 1700000000,
            "lastPlayed": None,
        }
    with open(os.path.join(root, "library.json"), "w") as library:
        json.dump({"games": records}, library, indent=2)


# The script with which a page of a TestServer runs what the test sends it,
# and `report`, with which the page posts what it found.
# A navigation that starts drops what the page still waits for: the script it
# asked for, the report it sends. The page says which script it ran last, kept
# where it finds it again once back or loaded afresh, and is handed that
# script again when it never came; reports go out whatever the page does next.
# A script may wait for what it does (await); one that fails reports why.
POLL = """
const report = (what) => fetch("/report", { method: "POST", body: JSON.stringify(what), keepalive: true });
(async function poll() {
  for (;;) {
    let command = "";
    try {
      const ran = sessionStorage.getItem("ran") || "0";
      command = await (await fetch("/command?ran=" + ran, { cache: "no-store" })).text();
    } catch (_) {}
    if (command) {
      const end = command.indexOf("\\n");
      sessionStorage.setItem("ran", command.slice(0, end));
      try {
        await new Function(`return (async () => {\\n${command.slice(end + 1)}\\n})();`)();
      } catch (error) {
        report({ from: "error", error: String(error) });
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
})();
"""


class TestServer:
    """A small web server on a loopback address: fixed pages, and /report,
    where pages post what they found (JSON) for the test to read.

    A page is (content type, body), or a dict with "status", "headers",
    "body" and "delay" (seconds before the answer). GET /command hands the
    scripts of `send` to a page that polls for them with POLL: a page that
    says which script it ran last (GET /command?ran=N, the number that came
    with it) is handed the one after, again and again until it says it ran
    that one: a poll that was on its way while the page started a navigation
    is dropped by the engine, and the page that stays, or that comes back,
    asks again. With `tls` (a certificate and key) it serves https."""

    def __init__(self, host="127.0.0.1", pages=None, port=0, tls=None):
        self.pages = dict(pages or {})
        self.reports = queue.Queue()
        self.commands = []  # (number, script) that no page took, or ran by what it says
        self.sent = 0
        self.command_delay = 0  # seconds before /command answers: a busy store
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, status, headers, data, with_body):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    if with_body:
                        self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLEOFError):
                    pass  # the window refused the answer and closed the connection

            def _page(self, with_body):
                server.requests.append((self.command, self.path))
                path = self.path.split("?")[0]
                if path == "/command":
                    script = server._next_command(self.path)
                    if server.command_delay:
                        time.sleep(server.command_delay)
                    return self._answer(200, [("Content-Type", "text/plain"), ("Cache-Control", "no-store")],
                                        script.encode(), with_body)
                page = server.pages.get(path)
                if page is None:
                    return self._answer(404, [], b"", with_body)
                if isinstance(page, tuple):
                    page = {"headers": [("Content-Type", page[0])], "body": page[1]}
                if page.get("delay"):
                    time.sleep(page["delay"])
                self._answer(page.get("status", 200), page.get("headers", []), page.get("body", "").encode(),
                             with_body)

            def do_GET(self):
                self._page(True)

            def do_HEAD(self):
                self._page(False)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path == "/report":
                    server.reports.put(json.loads(body))
                elif self.path.split("?")[0] in server.pages:
                    return self._page(True)  # a form sent to a page of the server
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.lock = threading.Lock()
        self.httpd = Server((host, port), Handler)
        self.scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.host = host
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        return f"{self.scheme}://{self.host}:{self.port}"

    def send(self, script):
        """Queues a script for the page that polls /command."""
        with self.lock:
            self.sent += 1
            self.commands.append((self.sent, script))
            step(f"script {self.sent} queued: {script.splitlines()[0][:70]}")

    def _next_command(self, path):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        with self.lock:
            ran = int(query.get("ran", ["0"])[0])
            self.commands = [command for command in self.commands if command[0] > ran]
            return "{}\n{}".format(*self.commands[0]) if self.commands else ""

    def report(self, timeout=60):
        return self.reports.get(timeout=timeout)

    def report_from(self, source, timeout=60):
        """The next report whose "from" is `source`; others are dropped."""
        deadline = time.monotonic() + timeout
        step(f"waiting for a report from {source!r}")
        while True:
            report = self.reports.get(timeout=max(0.1, deadline - time.monotonic()))
            if report.get("from") == source:
                step(f"... report from {source!r}")
                return report

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class LoopbackServer:
    """Accepts connections on a loopback address, each served by `_serve` on
    a thread of its own; counts them."""

    def __init__(self, host):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind((host, 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.connections = 0

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def close(self):
        self.socket.close()


class SilentServer(LoopbackServer):
    """Never answers; counts the connections and the bytes it was sent."""

    def __init__(self, host):
        super().__init__(host)
        self.received = 0
        self.held = []
        self.start()

    def _serve(self, connection):
        self.held.append(connection)
        try:
            while data := connection.recv(4096):
                self.received += len(data)
        except OSError:
            pass

    def close(self):
        super().close()
        for connection in self.held:
            connection.close()


class ResettingServer(LoopbackServer):
    """Answers every connection with the first `count` bytes of an HTTP
    answer, then resets it, as a failing server or a broken network does.
    With `tls` (a certificate and key) it speaks https first."""

    def __init__(self, host, count, tls=None):
        super().__init__(host)
        self.count = count
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*tls)
        self.start()

    def _serve(self, connection):
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n"
        stream = connection
        try:
            if self.context:
                stream = self.context.wrap_socket(connection, server_side=True)
            stream.recv(65536)
            stream.sendall((head + b"<p>" + b"x" * self.count)[:self.count])
            time.sleep(0.2)
            # No lingering on close: the peer gets a reset.
            stream.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        stream.close()
