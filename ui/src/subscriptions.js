// The root's three event subscriptions, each "subscribe, then fetch the current value", and a
// fetched value never overrides an event that came first. They are opened as soon as the start-up
// script runs (main.jsx imports this file before React), so their round trips to native code
// overlap the first render and paint instead of following them; the root, once mounted, takes
// each one over with what it has seen so far. One the root opens itself later (after a remount)
// works the same, only later.

import { COMMANDS, EVENTS, eventPayload, invokeCommand, listenToEvent, readShellView } from './bridge.js';

export const SUBSCRIPTIONS = Object.freeze({
  shellView: { event: EVENTS.shellView, fetchValue: readShellView },
  updateSession: { event: EVENTS.updateSession, fetchValue: () => invokeCommand(COMMANDS.getUpdateSession) },
  selfUpdate: { event: EVENTS.selfUpdate, fetchValue: () => invokeCommand(COMMANDS.getSelfUpdate) },
});

// Subscribes and, once subscribed, fetches. Deliveries wait until someone attaches; attaching
// hands over the waiting ones first, in order. `fetched` settles with {value} or {failed}.
export function openSubscription({ event, fetchValue }) {
  const waiting = [];
  let handler = null;
  const subscribed = listenToEvent(event, (delivered) => (handler ? handler(delivered) : waiting.push(delivered)));
  const fetched = subscribed.then(() => Promise.resolve().then(fetchValue))
    .then((value) => ({ value }), () => ({ failed: true }));
  return {
    subscribed,
    fetched,
    attach(next) {
      handler = next;
      for (const delivered of waiting.splice(0)) next(delivered);
    },
  };
}

const opened = new Map();

// Opens the given subscriptions (all of SUBSCRIPTIONS by default) now; each is taken over once.
export function openSubscriptionsEarly(specs = Object.values(SUBSCRIPTIONS)) {
  for (const spec of specs) {
    if (!opened.has(spec)) opened.set(spec, openSubscription(spec));
  }
}

const takeOpened = (spec) => {
  const subscription = opened.get(spec);
  opened.delete(spec);
  return subscription ?? openSubscription(spec);
};

// Takes over (or opens) one subscription for as long as the caller stands. `accept` answers
// whether a value was usable; unusable pushes are dropped. A subscription that cannot be made
// counts like a rejected fetch: the fallback applies. Answers the function that ends it.
export function subscribeThenFetch(spec, fallback, accept) {
  let gone = false;
  let eventArrived = false;
  let unsubscribe = null;
  const applyFetched = (value) => {
    if (gone || eventArrived) return;
    if (!accept(value)) accept(fallback);
  };
  const subscription = takeOpened(spec);
  subscription.attach((delivered) => {
    if (gone) return;
    if (accept(eventPayload(delivered))) eventArrived = true;
  });
  subscription.subscribed.then(
    (stop) => {
      if (gone) {
        stop().catch(() => {});
        return;
      }
      unsubscribe = stop;
      subscription.fetched.then((result) => applyFetched(result.failed ? fallback : result.value));
    },
    () => applyFetched(fallback),
  );
  return () => {
    gone = true;
    unsubscribe?.().catch(() => {});
  };
}
