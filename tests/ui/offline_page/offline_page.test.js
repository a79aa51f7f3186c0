// The offline page's script, run against a small stand-in for the document,
// the command bridge, fetch and the timers. The elements come from the ids
// that ui/index.html really holds, so the page and its script must agree.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const uiDir = process.argv[2] || path.join(__dirname, "../../../ui");
const html = fs.readFileSync(path.join(uiDir, "index.html"), "utf8");
const script = fs.readFileSync(path.join(uiDir, "app.js"), "utf8");

class Element {
  constructor(tag, attributes = {}) {
    this.tagName = tag;
    this.children = [];
    this.className = attributes.class || "";
    this.hidden = "hidden" in attributes;
    this.disabled = false;
    this.listeners = {};
    this.text = "";
  }
  get textContent() {
    return this.text + this.children.map((c) => c.textContent).join("");
  }
  set textContent(value) {
    this.text = String(value);
    this.children = [];
  }
  appendChild(child) {
    this.children.push(child);
    child.parent = this;
    return child;
  }
  addEventListener(type, listener) {
    (this.listeners[type] ||= []).push(listener);
  }
  // A click by the pointer, unless told otherwise.
  click(event = { isTrusted: true, detail: 1 }) {
    return Promise.all((this.listeners.click || []).map((l) => l(event)));
  }
  closest(selector) {
    const className = selector.slice(1);
    for (let at = this; at; at = at.parent) if (at.className.split(" ").includes(className)) return at;
    return null;
  }
  find(className) {
    if (this.className.split(" ").includes(className)) return this;
    for (const child of this.children) {
      const found = child.find(className);
      if (found) return found;
    }
    return null;
  }
}

// Elements with an id in index.html, with their tag and attributes.
function documentFromHtml() {
  const byId = new Map();
  for (const match of html.matchAll(/<(\w+)([^>]*\sid="([^"]+)"[^>]*)>/g)) {
    const attributes = {};
    for (const a of match[2].matchAll(/([\w-]+)(?:="([^"]*)")?/g)) attributes[a[1]] = a[2] ?? "";
    byId.set(match[3], new Element(match[1], attributes));
  }
  const listeners = {};
  return {
    byId,
    listeners,
    getElementById: (id) => byId.get(id) || null,
    createElement: (tag) => new Element(tag),
    addEventListener: (type, listener) => (listeners[type] ||= []).push(listener),
  };
}

// Timers on a clock that only the test moves.
function fakeClock() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      pending.set(nextId, { at: now + ms, fn });
      return nextId++;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    now: () => now,
    async advance(ms) {
      now += ms;
      for (const [id, t] of [...pending].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at > now) continue;
        pending.delete(id);
        t.fn();
        await settle();
      }
    },
  };
}

// Values made inside the page's realm, compared by content.
const plain = (value) => JSON.parse(JSON.stringify(value));

const settle = () => new Promise((resolve) => setImmediate(resolve));

// Loads the page. `commands` maps a command name to a function of its
// arguments; a thrown value becomes the rejection, as the bridge answers.
async function loadPage(commands, fetchImpl) {
  const document = documentFromHtml();
  const clock = fakeClock();
  const calls = [];
  const fetches = [];
  const windowListeners = {};
  const context = {
    document,
    location: { href: "karvo://localhost/index.html" },
    AbortController,
    URL,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    performance: { now: clock.now },
    fetch: (url, options) => {
      fetches.push({ url, options });
      return fetchImpl ? fetchImpl(url, options) : Promise.reject(new TypeError("offline"));
    },
    window: {
      addEventListener: (type, listener) => (windowListeners[type] ||= []).push(listener),
      __bridge: {
        invoke: (command, args) => {
          calls.push({ command, args });
          const handler = commands[command];
          if (!handler) return Promise.reject(`Command ${command} not allowed by ACL`);
          try {
            return Promise.resolve(handler(args));
          } catch (error) {
            return Promise.reject(error);
          }
        },
      },
    },
  };
  vm.createContext(context);
  vm.runInContext(script, context, { filename: "app.js" });
  await settle();
  const $ = (id) => document.byId.get(id);
  // The pointer moves over `target` (an element, or the page itself).
  const move = (target, isTrusted = true) =>
    (document.listeners.mousemove || []).forEach((l) => l({ isTrusted, target }));
  const show = (persisted) => (windowListeners.pageshow || []).forEach((l) => l({ persisted }));
  return { context, $, clock, calls, fetches, move, show, document };
}

const games = [
  { gameId: "g1", title: "Night <b>Drive</b>", version: "1.2.0", sizeOnDisk: 1048576 },
  { gameId: "g2", title: "Tiny", version: "0.1", sizeOnDisk: 0 },
];

test("size writes byte counts with the unit and rounding people expect", async () => {
  const { context } = await loadPage({ installed_games: () => [] });
  const MB = 1024 * 1024;
  const GB = 1024 * MB;
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [2560, "3 KB"],
    [1024 * 1023.4, "1023 KB"],
    [1048575, "1024 KB"],
    [MB, "1.0 MB"],
    [1.25 * MB, "1.3 MB"],
    [9.96 * MB, "10.0 MB"],
    [15 * MB, "15 MB"],
    [GB, "1.0 GB"],
    [3000 * GB, "3000 GB"],
  ];
  for (const [bytes, text] of cases) assert.equal(context.size(bytes), text, `size(${bytes})`);
});

test("installed games are listed in reply order with title, meta line and Play", async () => {
  const { $, calls } = await loadPage({ installed_games: () => games });
  assert.deepEqual(plain(calls), [{ command: "installed_games", args: {} }]);
  assert.equal($("empty").hidden, true);
  const items = $("games").children;
  assert.deepEqual(
    items.map((li) => [li.tagName, li.find("title").textContent, li.find("meta").textContent]),
    [
      ["li", "Night <b>Drive</b>", "Version 1.2.0 \u00b7 1.0 MB"],
      ["li", "Tiny", "Version 0.1 \u00b7 0 B"],
    ],
  );
  const play = items[0].find("play");
  assert.equal(play.className, "btn play");
  assert.equal(play.textContent, "Play");
});

test("the empty note shows when nothing is installed or the list fails", async () => {
  const none = await loadPage({ installed_games: () => [] });
  assert.equal(none.$("empty").hidden, false);
  assert.equal(none.$("status").textContent, "");

  const broken = await loadPage({
    installed_games: () => {
      throw "Could not read the library";
    },
  });
  assert.equal(broken.$("empty").hidden, false);
  assert.equal(broken.$("games").children.length, 0);
  assert.equal(broken.$("status").textContent, "Could not read the library");
  assert.equal(broken.$("status").className, "mute err");
});

test("Play starts a game only on a click aimed at it", async () => {
  // Each row: what the pointer did since the page showed, then a click on
  // the first Play; whether the game starts.
  const cases = [
    ["no move at all (the page came under a resting pointer)", () => [], false],
    ["moves within Play only", ({ play }) => [play, play], false],
    ["from elsewhere on the page onto Play", ({ page, play }) => [page, play], true],
    ["from the other Play onto this one", ({ other, play }) => [other, play], true],
    ["onto the other Play", ({ page, other }) => [page, other], false],
    ["onto Play, then off it", ({ page, play }) => [page, play, page], false],
    ["onto Play by untrusted events", ({ page, play }) => [page, [play, false]], false],
  ];
  for (const [name, moves, starts] of cases) {
    const { $, calls, move, document } = await loadPage({ installed_games: () => games, launch_game: () => null });
    const [first, second] = $("games").children;
    const targets = { page: document, play: first.find("play"), other: second.find("play") };
    for (const step of moves(targets)) {
      const [target, trusted] = Array.isArray(step) ? step : [step, true];
      move(target, trusted);
    }
    await targets.play.click();
    await settle();
    const launched = calls.filter((call) => call.command === "launch_game");
    assert.deepEqual(plain(launched), starts ? [{ command: "launch_game", args: { gameId: "g1" } }] : [], name);
  }

  // The keyboard: only the user's own keys bring the focus to Play.
  const keyboard = await loadPage({ installed_games: () => games, launch_game: () => null });
  await keyboard.$("games").children[0].find("play").click({ isTrusted: true, detail: 0 });
  assert.equal(keyboard.calls.filter((call) => call.command === "launch_game").length, 1);

  // Back from the engine's cache of pages, the page is shown afresh.
  const cached = await loadPage({ installed_games: () => games, launch_game: () => null });
  const play = cached.$("games").children[0].find("play");
  cached.move(cached.document);
  cached.move(play);
  cached.show(true);
  await play.click();
  assert.equal(cached.calls.filter((call) => call.command === "launch_game").length, 0);
  cached.move(cached.document);
  cached.move(play);
  await play.click();
  assert.equal(cached.calls.filter((call) => call.command === "launch_game").length, 1);
});

test("Play shows a failed launch, waits 3 s after the reply, and a later success clears the error", async () => {
  let fail = true;
  const { $, calls, clock, move, document } = await loadPage({
    installed_games: () => games,
    launch_game: () => {
      if (fail) throw "The game files are missing";
      return null;
    },
  });
  const play = $("games").children[0].find("play");
  move(document);
  move(play);
  await play.click();
  await settle();
  assert.deepEqual(plain(calls.at(-1)), { command: "launch_game", args: { gameId: "g1" } });
  assert.equal($("status").textContent, "The game files are missing");
  assert.equal($("status").className, "mute err");
  assert.equal(play.disabled, true);
  await clock.advance(2999);
  assert.equal(play.disabled, true);
  await clock.advance(1);
  assert.equal(play.disabled, false);

  fail = false;
  await play.click();
  await settle();
  assert.equal($("status").textContent, "");
  assert.equal($("status").className, "mute");
});

test("Retry moves to the store once it answers at all", async () => {
  const storeUrl = "https://store.karvo.gg/library/";
  const { $, fetches, context } = await loadPage(
    { installed_games: () => [], desktop_info: () => ({ storeUrl }) },
    () => Promise.resolve({ status: 0, type: "opaque" }),
  );
  await $("retry").click();
  await settle();
  assert.equal(fetches.length, 1);
  assert.equal(fetches[0].url, storeUrl);
  assert.equal(fetches[0].options.method, "HEAD");
  assert.equal(fetches[0].options.mode, "no-cors");
  assert.equal(context.location.href, storeUrl);
  assert.equal($("retry").disabled, true);
  assert.equal($("status").textContent, "Checking the connection...");
  assert.equal($("status").className, "mute");
});

test("Retry goes straight to a local development store, which no request of the page may reach", async () => {
  for (const storeUrl of ["http://127.0.0.1:8080/", "http://localhost/store"]) {
    const { $, fetches, context } = await loadPage({ installed_games: () => [], desktop_info: () => ({ storeUrl }) });
    await $("retry").click();
    await settle();
    assert.equal(fetches.length, 0, storeUrl);
    assert.equal(context.location.href, storeUrl);
  }
});

test("Retry ends with the offline message on every failure", async () => {
  const offline = "Still offline. Check your connection and try again.";
  const hang = (url, options) =>
    new Promise((resolve, reject) => options.signal.addEventListener("abort", () => reject(options.signal.reason)));
  const cases = [
    ["network failure", { desktop_info: () => ({ storeUrl: "https://store.karvo.gg/" }) }, undefined, 0],
    ["no answer in 5 s", { desktop_info: () => ({ storeUrl: "https://store.karvo.gg/" }) }, hang, 5000],
    ["desktop_info fails", { desktop_info: () => { throw "no"; } }, undefined, 0],
  ];
  for (const [name, commands, fetchImpl, wait] of cases) {
    const { $, clock, context } = await loadPage({ installed_games: () => [], ...commands }, fetchImpl);
    const clicked = $("retry").click();
    await settle();
    if (wait) {
      await clock.advance(wait - 1);
      assert.equal($("retry").disabled, true, name);
      await clock.advance(1);
    }
    await clicked;
    assert.equal($("status").textContent, offline, name);
    assert.equal($("status").className, "mute err", name);
    assert.equal($("retry").disabled, false, name);
    assert.equal(context.location.href, "karvo://localhost/index.html", name);
  }
});
