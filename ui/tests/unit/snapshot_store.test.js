import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SnapshotStore } from '../../src/snapshot_store.js';
import { after, never, snapshot } from './fixtures.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function makeStore({ fetchSnapshot = () => Promise.resolve(snapshot()), repairRuntime = never } = {}) {
  const applied = [];
  const counts = { fetch: 0, repair: 0 };
  const store = new SnapshotStore({
    fetchSnapshot: () => { counts.fetch += 1; return fetchSnapshot(counts.fetch); },
    repairRuntime: () => { counts.repair += 1; return repairRuntime(counts.repair); },
    applySnapshot: (s) => applied.push(s),
  }, snapshot({ status: 'checking' }));
  return { store, applied, counts };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('reads', () => {
  it('shares one read between concurrent refreshes', async () => {
    const { store, counts } = makeStore({ fetchSnapshot: () => after(100, snapshot({ message: 'one' })) });
    const both = Promise.all([store.refresh(), store.refresh()]);
    await vi.advanceTimersByTimeAsync(100);
    const [a, b] = await both;
    expect(counts.fetch).toBe(1);
    expect(a.message).toBe('one');
    expect(b).toBe(a);
    const later = store.refresh();
    await vi.advanceTimersByTimeAsync(100);
    await later;
    expect(counts.fetch).toBe(2);
  });

  it('drops a read that started before a repair and ended after it', async () => {
    const repaired = snapshot({ message: 'repaired' });
    const { store } = makeStore({
      fetchSnapshot: () => after(500, snapshot({ message: 'stale' })),
      repairRuntime: () => after(100, { ok: true, message: '', snapshot: repaired }),
    });
    store.refresh();
    await settle();
    const reply = store.repairRuntime();
    await vi.advanceTimersByTimeAsync(600);
    expect((await reply).ok).toBe(true);
    expect(store.snapshot).toBe(repaired);
  });

  it('answers a refresh during a mutation with the mutation snapshot, without a read', async () => {
    const repaired = snapshot({ message: 'repaired' });
    const { store, counts } = makeStore({ repairRuntime: () => after(100, { ok: true, message: '', snapshot: repaired }) });
    store.repairRuntime();
    const seen = store.refresh();
    await vi.advanceTimersByTimeAsync(100);
    expect(await seen).toBe(repaired);
    expect(counts.fetch).toBe(0);
  });
});

describe('mutations', () => {
  it('lets a second repair join the first and refuses any other overlap', async () => {
    const { store, counts } = makeStore({ repairRuntime: () => after(100, { ok: true, message: 'Repaired.' }) });
    const first = store.repairRuntime();
    const joined = store.repairRuntime();
    const refused = await store.completeAction(() => Promise.resolve({ ok: true, message: '' }));
    expect(refused).toEqual({ ok: false, message: 'Another local Desktop action is still running.' });
    await vi.advanceTimersByTimeAsync(100);
    expect(await joined).toBe(await first);
    expect(counts.repair).toBe(1);
  });

  it.each([
    ['a rejected repair', 'repair', () => Promise.reject('raw native text'), { ok: false, message: 'Desktop could not start its signed bundled Core repair operation.' }],
    ['a rejected action', 'action', () => Promise.reject(new Error('raw')), { ok: false, message: 'The local Desktop action did not complete.' }],
    ['an action that throws at once', 'action', () => { throw new Error('raw'); }, { ok: false, message: 'The local Desktop action did not complete.' }],
    ['an action answering null', 'action', () => Promise.resolve(null), { ok: false, message: 'The local Desktop action did not complete.' }],
    ['an action without a message', 'action', () => Promise.resolve({ ok: true }), { ok: true, message: '' }],
  ])('turns %s into its fixed reply', async (_, kind, operation, expected) => {
    const { store } = makeStore({ repairRuntime: operation });
    const reply = kind === 'repair' ? store.repairRuntime() : store.completeAction(operation);
    await settle();
    expect(await reply).toEqual(expected);
    expect(store.mutation).toBeNull();
  });

  it('validates a snapshot carried in an action reply before it becomes current', async () => {
    const { store, applied } = makeStore();
    const reply = store.completeAction(() => Promise.resolve({ ok: true, message: '', snapshot: { status: 'ready', dashboardSessionUrl: 'http://evil.test/' } }));
    await settle();
    const got = await reply;
    expect(got.snapshot.status).toBe('runtime_unavailable');
    expect(got.snapshot.dashboardSessionUrl).toBeUndefined();
    expect(applied).toEqual([got.snapshot]);
  });
});
