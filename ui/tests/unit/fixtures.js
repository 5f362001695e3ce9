// Small builders shared by the unit tests: snapshots, a scripted bridge global, and promises.
import { BRIDGE_GLOBAL } from '../../src/bridge.js';
import { fallbackSnapshot } from '../../src/records.js';

export const GOOD_URL = 'http://127.0.0.1:43117/?desktop_embed=1#tavik-token=tvs1.session-token';

export const snapshot = (overrides = {}) => ({ ...fallbackSnapshot, status: 'ready', message: 'Ready.', ...overrides });

export const never = () => new Promise(() => {});
export const after = (ms, value) => new Promise((resolve) => setTimeout(() => resolve(value), ms));

// Installs a bridge that answers commands from `handlers` (name -> function(args)) and keeps a log.
export function installBridge(handlers = {}) {
  const log = [];
  const callbacks = new Map();
  const listeners = new Map();
  let nextId = 1;
  const bridge = {
    log,
    invoke(name, args) {
      log.push({ name, args });
      if (name === 'plugin:event|listen') {
        if (handlers[name]) return handlers[name](args);
        const eventId = nextId++;
        listeners.set(eventId, { event: args.event, handler: args.handler });
        return Promise.resolve(eventId);
      }
      if (name === 'plugin:event|unlisten') return Promise.resolve(null);
      const handler = handlers[name];
      return handler ? handler(args) : Promise.reject(`unknown command ${name}`);
    },
    transformCallback(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      log.push({ name: 'unregisterCallback', args: id });
      callbacks.delete(id);
    },
    runCallback(id, data) {
      callbacks.get(id)?.(data);
    },
    unregisterListener(event, eventId) {
      log.push({ name: 'unregisterListener', args: { event, eventId } });
      listeners.delete(eventId);
    },
    // What the native side does for an event: deliver to every listener of that name.
    emit(event, payload) {
      for (const [id, listener] of listeners) {
        if (listener.event === event) bridge.runCallback(listener.handler, { event, id, payload });
      }
    },
    // Delivers straight to a callback, as a late native delivery would, registry or not.
    deliverTo(callbackId, data) {
      callbacks.get(callbackId)?.(data);
    },
    callbackCount: () => callbacks.size,
  };
  globalThis[BRIDGE_GLOBAL] = bridge;
  return bridge;
}

export function removeBridge() {
  delete globalThis[BRIDGE_GLOBAL];
}
