import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { runStartup, startupOutcomeRecord } from '../../src/startup.js';
import { GOOD_URL, after, never, snapshot } from './fixtures.js';

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

const checking = snapshot({ status: 'checking', message: 'Starting the daemon.' });
const readyWithUrl = snapshot({ dashboardSessionUrl: GOOD_URL });
const readyNoUrl = snapshot({ message: 'Core is up without a session.' });

// Starts a run against scripted native calls; each script gets the call's 1-based number.
function start({ refresh = () => Promise.resolve(readyWithUrl), repair = never, navigate = () => Promise.resolve({ ok: true, message: '' }) } = {}) {
  const controller = new AbortController();
  const calls = { refresh: [], repair: [], navigate: [] };
  const progress = [];
  const t0 = Date.now();
  const state = { outcome: undefined, endedAt: undefined };
  runStartup(
    controller.signal,
    () => { calls.refresh.push(Date.now() - t0); return refresh(calls.refresh.length); },
    () => { calls.repair.push(Date.now() - t0); return repair(calls.repair.length); },
    (url) => { calls.navigate.push(url); return navigate(calls.navigate.length); },
    (p) => progress.push(p),
  ).then((outcome) => {
    state.outcome = outcome;
    state.endedAt = Date.now() - t0;
  });
  return { controller, calls, progress, state, percents: () => progress.map((p) => p.percent) };
}

describe('probing', () => {
  it('navigates at once when the first probe brings a valid URL', async () => {
    const run = start();
    await vi.advanceTimersByTimeAsync(0);
    expect(run.state.outcome).toEqual({ kind: 'navigated' });
    expect(run.percents()).toEqual([12, 92, 100]);
    expect(run.calls.navigate).toEqual([GOOD_URL]);
    expect(run.progress.every((p) => p.startedAt === 1_000_000)).toBe(true);
  });

  it('polls about once a second while checking, showing the checking message', async () => {
    const run = start({ refresh: (n) => Promise.resolve(n < 4 ? checking : readyWithUrl) });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(run.calls.refresh).toEqual([0, 1000, 2000, 3000]);
    expect(run.progress[0].detail).toBe('Getting everything ready on this computer.');
    expect(run.progress[1].detail).toBe('Starting the daemon.');
    expect(run.state.outcome).toEqual({ kind: 'navigated' });
    expect(run.calls.repair).toEqual([]);
  });

  it('gives up after 150 s of checking without a repair', async () => {
    const run = start({ refresh: () => Promise.resolve(checking) });
    await vi.advanceTimersByTimeAsync(149_999);
    expect(run.state.outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(run.state.outcome).toEqual({
      kind: 'recovery', reason: 'timed-out',
      message: 'QEN Tavik took too long to start. Nothing was sent over the internet.', snapshot: checking,
    });
    expect(run.calls.repair).toEqual([]);
  });

  it('moves to the repair after a 50 s probe and reports that note when no URL comes', async () => {
    const run = start({
      refresh: (n) => (n === 1 ? never() : Promise.resolve(readyNoUrl)),
      repair: () => Promise.resolve({ ok: true, message: 'Repaired.' }),
    });
    await vi.advanceTimersByTimeAsync(49_999);
    expect(run.calls.repair).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(run.calls.repair).toEqual([50_000]);
    expect(run.state.outcome).toMatchObject({ reason: 'missing-session', message: 'QEN Tavik did not finish starting on this computer.' });
  });
});

describe('recovery reasons', () => {
  const pending = () => never();
  it.each([
    {
      name: 'a session URL on localhost',
      script: { refresh: () => Promise.resolve(snapshot({ dashboardSessionUrl: 'http://localhost:4000/?desktop_embed=1#tavik-token=tvs1.x' })) },
      reason: 'invalid-session',
      message: 'QEN Tavik could not open the dashboard in this window. Nothing was sent over the internet.',
      navigations: 0,
    },
    {
      name: 'a refused navigation',
      script: { navigate: () => Promise.resolve({ ok: false, message: 'An update is in progress. The dashboard opens when it finishes.' }) },
      reason: 'navigation-failed',
      message: 'An update is in progress. The dashboard opens when it finishes.',
      navigations: 1,
    },
    {
      name: 'a rejected navigation, whose raw text is not shown',
      script: { navigate: () => Promise.reject('WebKit: load failed at /usr/lib/x') },
      reason: 'navigation-failed',
      message: 'This window could not open the QEN Tavik dashboard.',
      navigations: 1,
    },
    {
      name: 'a navigation that never answers',
      script: { navigate: pending },
      reason: 'timed-out',
      message: 'QEN Tavik was ready, but this window did not open the dashboard in time.',
      navigations: 1,
    },
    {
      name: 'a repair that answers ok false without a message',
      script: { refresh: () => Promise.resolve(readyNoUrl), repair: () => Promise.resolve({ ok: false, message: '' }) },
      reason: 'repair-failed',
      message: 'QEN Tavik could not finish setup on this computer.',
      navigations: 0,
    },
    {
      name: 'a repair refused because another action runs',
      script: { refresh: () => Promise.resolve(readyNoUrl), repair: () => Promise.resolve({ ok: false, message: 'Another local Desktop action is still running.' }) },
      reason: 'repair-failed',
      message: 'Another local Desktop action is still running.',
      navigations: 0,
    },
    {
      name: 'a repair that rejects',
      script: { refresh: () => Promise.resolve(readyNoUrl), repair: () => Promise.reject('raw') },
      reason: 'repair-failed',
      message: 'QEN Tavik could not finish setup on this computer.',
      navigations: 0,
    },
    {
      name: 'a repair that never answers',
      script: { refresh: () => Promise.resolve(readyNoUrl), repair: pending },
      reason: 'timed-out',
      message: 'QEN Tavik took too long to finish setup. Nothing was sent over the internet.',
      navigations: 0,
    },
    {
      name: 'a repair and re-read without a URL',
      script: { refresh: () => Promise.resolve(readyNoUrl), repair: () => Promise.resolve({ ok: true, message: '' }) },
      reason: 'missing-session',
      message: 'Core is up without a session.',
      navigations: 0,
    },
    {
      name: 'a re-read that fails after a good repair',
      script: { refresh: (n) => (n === 1 ? Promise.resolve(readyNoUrl) : Promise.reject('gone')), repair: () => Promise.resolve({ ok: true, message: '' }) },
      reason: 'missing-session',
      message: 'QEN Tavik did not respond on this computer.',
      navigations: 0,
    },
  ])('$name ends with $reason', async ({ script, reason, message, navigations }) => {
    const run = start(script);
    await vi.advanceTimersByTimeAsync(400_000);
    expect(run.state.outcome).toMatchObject({ kind: 'recovery', reason, message });
    expect(run.calls.navigate).toHaveLength(navigations);
  });

  it('passes verify and the re-read on the way to a missing session', async () => {
    const run = start({ refresh: () => Promise.resolve(readyNoUrl), repair: () => Promise.resolve({ ok: true, message: '' }) });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(run.percents()).toEqual([12, 48, 72, 82]);
    expect(run.progress.map((p) => p.stage)).toEqual(['checking', 'repairing', 'verifying', 'verifying']);
  });

  it('opens the snapshot a repair brings', async () => {
    const run = start({ refresh: () => Promise.resolve(readyNoUrl), repair: () => Promise.resolve({ ok: true, message: '', snapshot: readyWithUrl }) });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(run.state.outcome).toEqual({ kind: 'navigated' });
    expect(run.percents()).toEqual([12, 48, 72, 92, 100]);
    expect(run.calls.refresh).toHaveLength(1);
  });

  it('allows a repair that starts 140 s in its full 160 s', async () => {
    const run = start({
      refresh: () => Promise.resolve(Date.now() - 1_000_000 < 140_000 ? checking : readyNoUrl),
      repair: pending,
    });
    await vi.advanceTimersByTimeAsync(299_000);
    expect(run.calls.repair).toEqual([140_000]);
    expect(run.state.outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(run.state).toMatchObject({ endedAt: 300_000, outcome: { reason: 'timed-out' } });
  });

  it('records the reason, the capped whole elapsed time and the snapshot status', () => {
    const outcome = { kind: 'recovery', reason: 'missing-session', message: 'm', snapshot: null };
    expect(startupOutcomeRecord(outcome, 150_000.7, checking)).toEqual({ reason: 'missing-session', elapsedMs: 120_000, status: 'checking' });
    expect(startupOutcomeRecord({ ...outcome, snapshot: readyNoUrl }, -5, checking)).toEqual({ reason: 'missing-session', elapsedMs: 0, status: 'ready' });
  });
});

describe('cancellation', () => {
  it('ends with cancelled and reports nothing after an abort, even when the reply comes late', async () => {
    const run = start({ refresh: () => after(5_000, readyWithUrl) });
    await vi.advanceTimersByTimeAsync(1_000);
    const reported = run.progress.length;
    run.controller.abort();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(run.state.outcome).toEqual({ kind: 'cancelled' });
    expect(run.progress).toHaveLength(reported);
    expect(run.calls.navigate).toEqual([]);
  });

  it('stops a repair wait at once when aborted', async () => {
    const run = start({ refresh: () => Promise.resolve(readyNoUrl), repair: never });
    await vi.advanceTimersByTimeAsync(1_000);
    run.controller.abort();
    await vi.advanceTimersByTimeAsync(0);
    expect(run.state).toMatchObject({ outcome: { kind: 'cancelled' }, endedAt: 1_000 });
  });
});
