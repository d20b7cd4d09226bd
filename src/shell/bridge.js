// Injected at document start, before the page's own script. Native code answers through
// window.__sornNative with JSON texts, parsed here so that no answer can become code.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.sorn;
  const post = (message) => channel.postMessage(JSON.stringify(message));

  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();

  const sorn = Object.freeze({
    call(name, ...args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        post({ id, method: String(name), params: args });
      });
    },
    on(event, fn) {
      if (typeof fn !== "function") return;
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
    off(event) {
      listeners.delete(String(event));
    },
    minimise() {
      post({ id: 0, method: "window:minimise", params: [] });
    },
    quit() {
      post({ id: 0, method: "window:quit", params: [] });
    },
  });

  const native = Object.freeze({
    reply(id, ok, text) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(JSON.parse(text));
      else call.reject(new Error(text));
    },
    event(name, text) {
      const fns = listeners.get(name);
      if (!fns) return;
      const payload = JSON.parse(text);
      // A listener added or removed by another listener waits for the next emission.
      for (const fn of fns.slice()) {
        try {
          fn(payload);
        } catch (err) {
          console.error(err);
        }
      }
    },
  });

  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "sorn", { value: sorn, ...fixed });
  Object.defineProperty(window, "__sornNative", { value: native, ...fixed });

  // Moving the frameless window: the nearest marked ancestor of the pressed element decides.
  window.addEventListener(
    "mousedown",
    (e) => {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      const marked = e.target.closest("[data-window-drag],[data-window-no-drag]");
      if (marked && !marked.hasAttribute("data-window-no-drag")) {
        e.preventDefault();
        post({ id: 0, method: "window:drag", params: [] });
      }
    },
    true,
  );
})();
