// The script injected at document start into every top-level page of our web views. It gives our
// pages window.__QEN_TAVIK_BRIDGE__ (frozen); the native side decides who may use it.
#pragma once

namespace tavik::gtk {

inline constexpr const char* kBridgeMessageHandler = "tavikBridge";

// invoke(command, args) -> Promise: posts {command, args} and unwraps the native envelope
// {"ok":true,"value":...} / {"ok":false,"error":...}. Events arrive as runCallback(handler,
// {event, id, payload}); unregisterListener stops delivery for one subscription at once.
inline constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__QEN_TAVIK_BRIDGE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.tavikBridge : undefined;
  const callbacks = new Map();
  const stopped = new Set();
  let nextCallback = 1;
  const listenerKey = (event, id) => `${event}\u0000${id}`;

  const transformCallback = (callback, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { callback, once: once === true });
    return id;
  };
  const unregisterCallback = (id) => {
    callbacks.delete(id);
  };
  const runCallback = (id, data) => {
    if (data && typeof data === "object" && "event" in data && "id" in data &&
        stopped.has(listenerKey(data.event, data.id))) {
      return;
    }
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.callback(data);
  };
  const unregisterListener = (event, eventId) => {
    stopped.add(listenerKey(event, eventId));
  };
  const invoke = (command, args) => {
    if (!channel) return Promise.reject("The native bridge is not available.");
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok === true) return reply.value;
      throw reply.error;
    });
  };
  Object.defineProperty(window, "__QEN_TAVIK_BRIDGE__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback, unregisterListener }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

}  // namespace tavik::gtk
