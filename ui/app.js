"use strict";

// The offline page talks to the launcher through three commands only:
// installed_games, launch_game and desktop_info.

function invoke(command, args) {
  return window.__bridge.invoke(command, args || {});
}

function $(id) {
  return document.getElementById(id);
}

// Byte counts as people read them: one decimal below 10 MB or 10 GB, whole
// numbers otherwise. toFixed rounds the exact binary value, halves upwards.
function size(n) {
  const units = ["B", "KB", "MB", "GB"];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = value < 10 && unit >= 2 ? 1 : 0;
  return value.toFixed(decimals) + " " + units[unit];
}

function setStatus(text, isError) {
  const status = $("status");
  status.textContent = text;
  status.className = isError ? "mute err" : "mute";
}

// Play starts a game only on a click that the user aimed at it. This page
// can take the place of a store page at any time (the store fails to load,
// or a page keeps sending the window away), and a page can bring that about
// itself, with the pointer resting where Play then shows: the user's next
// click, meant for what was there, would start a game that nobody chose. So
// a pointer click counts once the pointer, seen elsewhere on this page since
// it showed, has moved onto that Play; a click from the keyboard counts too,
// since only the user's own keys bring the focus to Play.
let pointerOn = null; // what the pointer was last seen on: a Play button, the page, or nothing yet
let aimedAt = null; // the Play button that the pointer moved onto
function playUnder(target) {
  return target && target.closest ? target.closest(".play") : null;
}
document.addEventListener("mousemove", (event) => {
  if (!event.isTrusted) return;
  const over = playUnder(event.target) || document;
  if (over === document) aimedAt = null;
  else if (pointerOn !== null && pointerOn !== over) aimedAt = over;
  pointerOn = over;
});
window.addEventListener("pageshow", (event) => {
  // Back from the engine's cache of pages: shown afresh. The Retry that left
  // it is over, and the user may try again.
  if (!event.persisted) return;
  pointerOn = null;
  aimedAt = null;
  $("retry").disabled = false;
  setStatus("", false);
});

function playButton(game) {
  const button = document.createElement("button");
  button.className = "btn play";
  button.type = "button";
  button.textContent = "Play";
  // A press that Play refuses takes no focus either: the space or Enter that
  // the user types next, meant for the page that was there, would press it.
  button.addEventListener("mousedown", (event) => {
    if (aimedAt !== button) event.preventDefault();
  });
  button.addEventListener("click", async (event) => {
    const fromKeyboard = event.detail === 0;
    if (!event.isTrusted || (!fromKeyboard && aimedAt !== button)) return;
    button.disabled = true;
    try {
      await invoke("launch_game", { gameId: game.gameId });
      setStatus("", false);
    } catch (error) {
      setStatus(String(error), true);
    }
    setTimeout(() => {
      button.disabled = false;
    }, 3000);
  });
  return button;
}

function gameItem(game) {
  const title = document.createElement("div");
  title.className = "title";
  title.textContent = game.title;
  const meta = document.createElement("div");
  meta.className = "meta";
  meta.textContent = "Version " + game.version + " \u00b7 " + size(game.sizeOnDisk);
  const info = document.createElement("div");
  info.className = "info";
  info.appendChild(title);
  info.appendChild(meta);

  const item = document.createElement("li");
  item.appendChild(info);
  item.appendChild(playButton(game));
  return item;
}

async function renderGames() {
  const list = $("games");
  list.textContent = "";
  let games = [];
  try {
    games = await invoke("installed_games");
  } catch (error) {
    setStatus(String(error), true);
  }
  $("empty").hidden = games.length > 0;
  for (const game of games) list.appendChild(gameItem(game));
}

function isLocalDevelopment(address) {
  try {
    const url = new URL(address);
    return url.protocol === "http:" && (url.hostname === "localhost" || url.hostname === "127.0.0.1");
  } catch {
    return false;
  }
}

async function retry() {
  const button = $("retry");
  button.disabled = true;
  setStatus("Checking the connection...", false);
  try {
    const info = await invoke("desktop_info");
    const storeUrl = info.storeUrl;
    // This page's policy lets no request reach a local development store
    // over plain http: the window goes there at once, and comes back to this
    // page should the store still not answer.
    if (!isLocalDevelopment(storeUrl)) {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), 5000);
      try {
        // no-cors: any answer at all means the store is reachable.
        await fetch(storeUrl, { method: "HEAD", mode: "no-cors", signal: controller.signal });
      } finally {
        clearTimeout(timer);
      }
    }
    location.href = storeUrl;
  } catch {
    setStatus("Still offline. Check your connection and try again.", true);
    button.disabled = false;
  }
}

$("retry").addEventListener("click", retry);
renderGames();
