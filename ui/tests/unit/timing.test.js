import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatElapsed } from '../../src/progress.js';
import { reassertDashboard, waitForDashboardUrl, watchForRecovery, withDeadline } from '../../src/timing.js';
import { GOOD_URL, after, never, snapshot } from './fixtures.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('withDeadline', () => {
  it.each([
    ['a value', () => after(10, 'v'), { kind: 'value', value: 'v' }],
    ['a rejection', () => after(10).then(() => Promise.reject('no')), { kind: 'failed' }],
    ['no answer in time', never, { kind: 'timed-out' }],
  ])('yields %s', async (_, call, expected) => {
    const result = withDeadline(call(), new AbortController().signal, 100);
    await vi.advanceTimersByTimeAsync(100);
    expect(await result).toEqual(expected);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('is cancelled by an abort, and at once by an aborted signal', async () => {
    const controller = new AbortController();
    const pending = withDeadline(never(), controller.signal, 1000);
    controller.abort();
    expect(await pending).toEqual({ kind: 'cancelled' });
    expect(await withDeadline(Promise.resolve(1), controller.signal, 1000)).toEqual({ kind: 'cancelled' });
  });
});

describe('formatElapsed', () => {
  it.each([[0, '0:00'], [7_000, '0:07'], [65_999, '1:05'], [97_349, '1:37'], [3_725_000, '62:05'], [-500, '0:00']])(
    '%s ms -> %s', (ms, text) => expect(formatElapsed(ms)).toBe(text));
});

describe('loops', () => {
  const noUrl = snapshot();
  const withUrl = snapshot({ dashboardSessionUrl: GOOD_URL });

  it('manual poll answers the first valid URL and ignores failed reads', async () => {
    let n = 0;
    const refresh = () => { n += 1; return n === 1 ? Promise.reject('x') : Promise.resolve(n < 3 ? noUrl : withUrl); };
    const result = waitForDashboardUrl(refresh);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(await result).toEqual({ kind: 'ready', url: GOOD_URL });
    expect(n).toBe(3);
  });

  it('manual poll gives up after 150 reads', async () => {
    let n = 0;
    const result = waitForDashboardUrl(() => { n += 1; return Promise.resolve(noUrl); });
    await vi.advanceTimersByTimeAsync(149_000);
    expect(await result).toEqual({ kind: 'missing' });
    expect(n).toBe(150);
  });

  it('reasserts the dashboard twelve times, 800 ms apart, then is exhausted', async () => {
    const navigations = [];
    const result = reassertDashboard(() => Promise.resolve(withUrl), (url) => { navigations.push(url); return Promise.resolve({ ok: true }); },
      new AbortController().signal);
    await vi.advanceTimersByTimeAsync(11 * 800);
    expect(await result).toBe('exhausted');
    expect(navigations).toHaveLength(12);
  });

  it('reassertion survives reads that never answer and stops on abort', async () => {
    const controller = new AbortController();
    const result = reassertDashboard(never, () => Promise.resolve({ ok: true }), controller.signal);
    await vi.advanceTimersByTimeAsync(4_000 + 800 + 1_000);
    controller.abort();
    expect(await result).toBe('cancelled');
  });

  it('recovery watch navigates once a valid URL appears and the navigation is accepted', async () => {
    let reads = 0;
    const replies = [{ ok: false, message: 'not yet' }, { ok: true, message: '' }];
    const result = watchForRecovery(
      () => { reads += 1; return Promise.resolve(reads < 2 ? noUrl : withUrl); },
      () => Promise.resolve(replies.shift()),
      new AbortController().signal,
    );
    await vi.advanceTimersByTimeAsync(15_000);
    expect(await result).toBe('navigated');
    expect(reads).toBe(3);
  });
});
