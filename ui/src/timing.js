// Waiting primitives of start-up: bounded waits for pending native calls, abortable sleeps
// and the loops that keep pointing the window at the dashboard. A bounded wait never
// cancels the native call itself; it only stops waiting for it.

import { isDashboardSessionUrl } from './session_url.js';

export const LOOP_TIMING = Object.freeze({
  manualPollIntervalMs: 1000,
  manualPollAttempts: 150,
  reassertPasses: 12,
  reassertIntervalMs: 800,
  reassertCallLimitMs: 4000,
  recoveryIntervalMs: 5000,
  recoveryCallLimitMs: 10000,
});

export function withDeadline(pending, signal, limitMs) {
  if (signal?.aborted) return Promise.resolve({ kind: 'cancelled' });
  return new Promise((resolve) => {
    let done = false;
    let timer = null;
    const onAbort = () => settle({ kind: 'cancelled' });
    function settle(result) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      resolve(result);
    }
    timer = setTimeout(() => settle({ kind: 'timed-out' }), Math.max(0, limitMs));
    signal?.addEventListener('abort', onAbort);
    Promise.resolve(pending).then(
      (value) => settle({ kind: 'value', value }),
      () => settle({ kind: 'failed' }),
    );
  });
}

export function abortableSleep(ms, signal) {
  if (signal?.aborted) return Promise.resolve();
  return new Promise((resolve) => {
    const onAbort = () => {
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, Math.max(0, ms));
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

const sessionUrlOf = (snapshot) => {
  const url = snapshot?.dashboardSessionUrl;
  return typeof url === 'string' && isDashboardSessionUrl(url) ? url : null;
};

const replyOk = (reply) => reply !== null && typeof reply === 'object' && reply.ok === true;

export async function waitForDashboardUrl(refresh, intervalMs = LOOP_TIMING.manualPollIntervalMs,
  attempts = LOOP_TIMING.manualPollAttempts) {
  for (let attempt = 0; attempt < attempts; attempt += 1) {
    if (attempt > 0) await abortableSleep(intervalMs);
    let snapshot = null;
    try {
      snapshot = await refresh();
    } catch {
      // A failed read is one attempt used.
    }
    const url = sessionUrlOf(snapshot);
    if (url) return { kind: 'ready', url };
  }
  return { kind: 'missing' };
}

export async function reassertDashboard(refresh, navigate, signal, timing = LOOP_TIMING) {
  for (let pass = 0; pass < timing.reassertPasses; pass += 1) {
    if (pass > 0) await abortableSleep(timing.reassertIntervalMs, signal);
    if (signal.aborted) return 'cancelled';
    if ((await readAndOpen(refresh, navigate, signal, timing.reassertCallLimitMs)) === 'cancelled') return 'cancelled';
  }
  return signal.aborted ? 'cancelled' : 'exhausted';
}

// One pass of the loops: read a snapshot and, when it carries a valid session URL, ask for it,
// each call bounded by `limitMs`. Answers "cancelled", "navigated" or "not-opened".
async function readAndOpen(refresh, navigate, signal, limitMs) {
  const read = await withDeadline(callSafely(refresh), signal, limitMs);
  if (read.kind === 'cancelled') return 'cancelled';
  const url = read.kind === 'value' ? sessionUrlOf(read.value) : null;
  if (!url || signal.aborted) return 'not-opened';
  const opened = await withDeadline(callSafely(() => navigate(url)), signal, limitMs);
  if (opened.kind === 'cancelled') return 'cancelled';
  return opened.kind === 'value' && replyOk(opened.value) ? 'navigated' : 'not-opened';
}

// Runs while the recovery screen is held: as soon as the dashboard becomes reachable, open it.
export async function watchForRecovery(refresh, navigate, signal, timing = LOOP_TIMING) {
  for (;;) {
    await abortableSleep(timing.recoveryIntervalMs, signal);
    if (signal.aborted) return 'cancelled';
    const result = await readAndOpen(refresh, navigate, signal, timing.recoveryCallLimitMs);
    if (result !== 'not-opened') return result;
  }
}

// A pending result even for an operation that throws at once.
export function callSafely(operation) {
  try {
    return Promise.resolve(operation());
  } catch (error) {
    return Promise.reject(error);
  }
}
