// The top document's departures, heard in a script world of the window's own
// that the page cannot reach and that no subframe runs: the window learns
// which address the page really leaves for (see departures.h), and the page's
// departures reach the engine at a pace that any page's needs fit.
if (typeof navigation !== "undefined" && !globalThis.karvoDepartures) {
  // WebKit runs this script again after document.open(): one listener is enough.
  globalThis.karvoDepartures = true;
  const handler = window.webkit.messageHandlers.karvoDeparture;
  const post = handler.postMessage.bind(handler);
  const limit = 256;  // the window tells apart as many departures of one task
  const passed = 8;  // departures of one task that go their way at once
  // What goes to the engine over time: as many as `passed` at once, then one
  // every `pace` milliseconds, so that a page that leaves every 100 ms or
  // less often leaves each time.
  const pace = 100;
  let budget = passed;
  let filled = performance.now();
  const refill = () => {
    const now = performance.now();
    budget = Math.min(passed, budget + (now - filled) / pace);
    filled = now;
    return budget >= 1;
  };
  let task = null;  // the departures of the page's current task, latest last
  // Where that task's end shows: the script that asked has returned (the
  // microtask after its first departure ran) and the event that asked is no
  // longer being dispatched. A timer alone cannot tell: a busy page runs its
  // own overdue timers before a timer of this script, so two of its tasks
  // would count as one.
  let returned = false;
  let asking = null;  // the departure's event the microtask found, or null
  let sent = 0;  // how many of them the window was told of
  let holding = false;  // departures are held back until the latest held one goes
  let waiting = null;  // that departure, once its task ended
  let woken = false;  // a timer lets it go when the budget allows
  const release = () => {
    woken = false;
    // Within a task of the page, the departure that waits goes at that
    // task's end, unless the task leaves for a later one itself: going now
    // would place it after the task's own.
    if (!waiting || task) return;
    if (!refill()) {
      woken = true;
      setTimeout(release, (1 - budget) * pace);
      return;
    }
    // It goes now and tells the window itself, in a task of the script's
    // own when the page's task has ended already.
    const { url, replace } = waiting;
    waiting = null;
    holding = false;
    if (replace) location.replace(url);
    else location.assign(url);
  };
  const settle = (releasing = true) => {
    // Every listener of the page has run: the last departure that the page
    // did not cancel is the one that happens.
    if (!task) return;
    const departures = task;
    const told = sent;
    task = null;
    let back = 0;  // departures that the window was told of after it
    for (let n = departures.length - 1; n >= 0; --n) {
      const { event, held } = departures[n];
      if (held) {
        // It takes the place of any that waits already.
        if (told) post({ settled: null, back: 0 });
        waiting = { url: event.destination.url, replace: event.navigationType === "replace" };
        if (releasing && !woken) release();
        return;
      }
      if (!event.defaultPrevented) {
        post({ settled: event.destination.url, back });
        waiting = null;
        holding = false;
        return;
      }
      ++back;
    }
    // A task whose departures were all cancelled leaves a waiting one be.
    if (told) post({ settled: null, back: 0 });
    holding = waiting !== null;
    if (releasing && !woken) release();
  };
  navigation.addEventListener("navigate", (event) => {
    // A form sent with its data is never placed by address: it is refused.
    if (!event.isTrusted || event.formData) return;
    // A departure of a later task: the earlier one settles first. What
    // waits goes at the end of this one, which may leave for a later one.
    if (task && returned && asking.eventPhase === Event.NONE) settle(false);
    if (!task) {
      const started = task = [];
      sent = 0;
      returned = false;
      // A page's script that leaves ends before its microtasks run; the
      // engine's own dispatch (a click by the user) runs them after each
      // listener, this one first, and ends once the event is dispatched.
      queueMicrotask(() => {
        if (task !== started) return;
        returned = true;
        asking = started[started.length - 1].event;
      });
      // A task that no later departure follows ends here, and a waiting
      // departure goes.
      setTimeout(settle, 0);
    }
    // WebKit starts and decides every departure at once, each at a cost to
    // the window; a page that asks for more than any page needs, in one task
    // or over time, has the rest held back here (only those that leave the
    // origin, which no script of the page can take over), and the latest of
    // them goes when its task has ended and the budget allows.
    const held = event.cancelable && !event.canIntercept &&
      (event.navigationType === "push" || event.navigationType === "replace") &&
      (holding || sent >= passed || !refill());
    if (held) {
      event.preventDefault();
      holding = true;
    } else {
      post(event.destination.url);  // a bare text costs the window least
      ++sent;
      if (refill()) --budget;
    }
    if (task.length === limit) task.shift();
    task.push({ event, held });
  });
}
