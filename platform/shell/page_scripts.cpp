// Scripts that the shell adds to every frame of every page at document start.
#include "platform/shell/internal.h"

namespace karvo::shell {

// window.__bridge.invoke(command, args) → Promise of the answer. The key is
// no secret from the pages (a page can read it on its way into fetch): it only
// tells the native side that a request came from a script's fetch, which
// carries the caller's Origin, and not from an <img>, a form or a no-cors
// fetch. The Origin and the page around it decide what may run. The
// arguments ride in a header of a GET, which cannot carry a body.
std::string bridge_script(std::string_view key) {
  return R"JS((() => {
  if (window.__bridge) return;
  const key = ")JS" +
         std::string(key) + R"JS(";
  const send = window.fetch.bind(window);
  const listeners = new Map();
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const text = JSON.stringify(args === undefined ? {} : args);
    send("ipc://localhost/" + encodeURIComponent(command), {
      method: "GET",
      cache: "no-store",
      headers: { "Karvo-Bridge-Args": encodeURIComponent(text), "Karvo-Bridge-Key": key },
    }).then((response) => response.text().then((text) => {
      const value = text ? JSON.parse(text) : null;
      (response.ok ? resolve : reject)(value);
    })).catch(reject);
  });
  const bridge = {
    invoke,
    listen(event, handler) {
      return invoke("plugin:event|listen", { event }).then(() => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
      });
    },
    __deliver(event, payload) {
      for (const handler of listeners.get(event) || []) handler({ event, payload });
    },
  };
  Object.defineProperty(window, "__bridge", { value: Object.freeze(bridge) });
})();)JS";
}

// A primary-button click, without Meta or Alt and not handled by the page, on
// a web, mail or phone link that opens in a new window (its own target, else
// the page's base target) or is clicked with Ctrl or Shift: the address goes
// to the opener instead of a new window.
std::string_view opener_link_script() {
  return R"JS((() => {
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    let address;
    try { address = new URL(link.href, document.baseURI); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(address.protocol)) return;
    const base = document.querySelector("base[target]");
    const target = link.target || (base ? base.target : "");
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    if (window.__bridge) window.__bridge.invoke("plugin:opener|open_url", { url: address.href }).catch(() => {});
  });
})();)JS";
}

}  // namespace karvo::shell
