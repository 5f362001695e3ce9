// Plays the native side in the browser tests: injected before the page loads, it provides the
// bridge global and answers commands from a scenario. Call log and event delivery are exposed
// to the test driver on window.__testNative.
(function installTestBridge(scenario) {
  const log = [];
  const callbacks = new Map();
  const listeners = new Map();
  const counters = {};
  const violations = [];
  let nextId = 1;

  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  // A reply spec: {value}, {reject}, {pending: true}, or {delayMs, value}. A list answers call by
  // call, its last entry repeating. `emits` ([event, payload] pairs) are sent just before the
  // answer, as the native side sends its events from the command itself.
  function answer(name, args) {
    const spec = scenario.replies[name];
    if (spec === undefined) return Promise.reject(`no scripted reply for ${name}`);
    const count = (counters[name] = (counters[name] ?? 0) + 1);
    const one = Array.isArray(spec) ? spec[Math.min(count, spec.length) - 1] : spec;
    for (const [event, payload] of one.emits ?? []) window.__testNative.emit(event, payload);
    if (one.pending) return new Promise(() => {});
    if ('reject' in one) return Promise.reject(one.reject);
    if (one.delayMs) return new Promise((resolve) => setTimeout(() => resolve(one.value), one.delayMs));
    return Promise.resolve(one.value);
  }

  const bridge = Object.freeze({
    invoke(name, args) {
      log.push({ name, args, at: Date.now() });
      if (name === 'plugin:event|listen') {
        if (scenario.listenFails) return Promise.reject('listen refused');
        const eventId = nextId++;
        listeners.set(eventId, { event: args.event, handler: args.handler });
        return Promise.resolve(eventId);
      }
      if (name === 'plugin:event|unlisten') return Promise.resolve(null);
      return answer(name, args);
    },
    transformCallback(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, data) {
      callbacks.get(id)?.(data);
    },
    unregisterListener(event, eventId) {
      listeners.delete(eventId);
    },
  });
  Object.defineProperty(window, '__QEN_TAVIK_BRIDGE__', { value: bridge, writable: false, configurable: false });

  window.__testNative = {
    log,
    violations,
    calls: (name) => log.filter((entry) => entry.name === name),
    setReply(name, spec) {
      scenario.replies[name] = spec;
      counters[name] = 0;
    },
    emit(event, payload) {
      for (const [id, listener] of listeners) {
        if (listener.event === event) bridge.runCallback(listener.handler, { event, id, payload });
      }
    },
  };
})
