import { afterEach, describe, expect, it } from 'vitest';
import { openSubscriptionsEarly, subscribeThenFetch } from '../../src/subscriptions.js';
import { after, installBridge, removeBridge } from './fixtures.js';

const EVENT = 'desktop-shell-view';
const settle = () => after(5);

// A subscription whose fetch answers `fetched` (a value, or a rejection when `rejects`), opened
// early or when taken over; `steps` run between the opening and the taking over, and after it.
async function scenario({ early, fetched = 'fetched', rejects = false, listenRefused = false, before = [], afterTake = [], accept = () => true }) {
  const bridge = installBridge({
    ...(listenRefused ? { 'plugin:event|listen': () => Promise.reject('not allowed') } : {}),
    fetch_value: () => (rejects ? Promise.reject('no') : Promise.resolve(fetched)),
  });
  const spec = { event: EVENT, fetchValue: () => bridge.invoke('fetch_value', {}) };
  const applied = [];
  if (early) openSubscriptionsEarly([spec]);
  for (const step of before) await step(bridge);
  const stop = subscribeThenFetch(spec, 'fallback', (value) => {
    if (!accept(value)) return false;
    applied.push(value);
    return true;
  });
  for (const step of afterTake) await step(bridge, stop);
  await settle();
  return { applied, calls: bridge.log.map((entry) => entry.name) };
}

const emit = (payload) => async (bridge) => bridge.emit(EVENT, payload);
const wait = async () => settle();

describe('subscriptions opened early and taken over by the root', () => {
  afterEach(removeBridge);

  it.each([
    ['the fetched value, opened when taken', { early: false }, ['fetched']],
    ['the fetched value, opened early', { early: true, before: [wait] }, ['fetched']],
    ['an event before the fetch answered, held until taken', { early: true, fetched: 'stale', before: [emit('settings')] }, ['settings']],
    ['an event after the fetch was applied', { early: true, before: [wait], afterTake: [wait, emit('diagnostics')] }, ['fetched', 'diagnostics']],
    ['held events in the order they came', { early: true, before: [emit('settings'), emit('diagnostics')] }, ['settings', 'diagnostics']],
    ['an unusable event does not keep the fetched value out', { early: true, accept: (v) => v !== 'junk', before: [emit('junk'), wait] }, ['fetched']],
    ['a failed fetch: the fallback', { early: true, rejects: true, before: [wait] }, ['fallback']],
    ['a refused subscription: the fallback, and nothing fetched', { early: true, listenRefused: true, before: [wait] }, ['fallback']],
  ])('applies %s', async (_, options, expected) => {
    const { applied, calls } = await scenario(options);
    expect(applied).toEqual(expected);
    if (options.listenRefused) expect(calls).not.toContain('fetch_value');
  });

  it('subscribes and fetches once for an early subscription that is taken over', async () => {
    const { calls } = await scenario({ early: true, before: [wait] });
    expect(calls.filter((name) => name === 'plugin:event|listen')).toHaveLength(1);
    expect(calls.filter((name) => name === 'fetch_value')).toHaveLength(1);
  });

  it('applies nothing once ended, and unsubscribes', async () => {
    const { applied, calls } = await scenario({
      early: true, afterTake: [async (_, stop) => stop(), emit('settings')],
    });
    expect(applied).toEqual([]);
    expect(calls).toContain('plugin:event|unlisten');
  });
});
