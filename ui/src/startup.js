// The start-up run: probe the snapshot until the Core has started, repair from the built-in
// copy when no dashboard session comes, verify, and ask native code to show the dashboard.
// Every wait and call is bounded by the run's deadline; an aborted signal ends the run with
// "cancelled" at the next step, and the caller drops anything a cancelled run reports.

import { isDashboardSessionUrl } from './session_url.js';
import { STARTING_DETAIL, STARTING_TITLE } from './progress.js';
import { abortableSleep, callSafely, withDeadline } from './timing.js';

export { initialStartupProgress } from './progress.js';

export const STARTUP_TIMING = Object.freeze({
  runDeadlineMs: 150_000,
  probeIntervalMs: 1000,
  probeLimitMs: 50_000,
  repairBudgetMs: 160_000,
  rereadDelayMs: 250,
});

export const RECOVERY_REASONS = Object.freeze(['timed-out', 'invalid-session', 'navigation-failed', 'repair-failed', 'missing-session']);
export const MAX_RECORDED_ELAPSED_MS = 120_000;

const TEXT = Object.freeze({
  startingTitle: STARTING_TITLE,
  startingDetail: STARTING_DETAIL,
  repairTitle: 'Using the built-in copy',
  repairDetail: 'Everything needed is already on this computer.',
  verifyTitle: 'Almost ready',
  verifyDetail: 'Making sure your dashboard can open in this window.',
  openTitle: 'Opening QEN Tavik',
  openDetail: 'Taking you to your dashboard.',
  noResponse: 'QEN Tavik did not respond on this computer.',
  notFinished: 'QEN Tavik did not finish starting on this computer.',
  startTimeout: 'QEN Tavik took too long to start. Nothing was sent over the internet.',
  invalidSession: 'QEN Tavik could not open the dashboard in this window. Nothing was sent over the internet.',
  navigationTimeout: 'QEN Tavik was ready, but this window did not open the dashboard in time.',
  navigationFailed: 'This window could not open the QEN Tavik dashboard.',
  repairFailed: 'QEN Tavik could not finish setup on this computer.',
  repairTimeout: 'QEN Tavik took too long to finish setup. Nothing was sent over the internet.',
  openTimeout: 'QEN Tavik took too long to open the dashboard. Nothing was sent over the internet.',
  missingSession: 'QEN Tavik started, but the dashboard did not open in this window.',
});

const CANCELLED = Object.freeze({ kind: 'cancelled' });
const nonEmpty = (text) => typeof text === 'string' && text !== '';
const recovery = (reason, message, snapshot) => ({ kind: 'recovery', reason, message, snapshot: snapshot ?? null });

export async function runStartup(signal, refresh, repair, navigate, onProgress, timing = STARTUP_TIMING) {
  const start = Date.now();
  let deadline = start + timing.runDeadlineMs;
  let last = null;
  let note = null;

  const timeLeft = () => Math.max(0, deadline - Date.now());
  const expired = () => timeLeft() === 0;
  const report = (stage, title, detail, percent) => onProgress({ stage, title, detail, percent, startedAt: start });
  const startTimeout = () => recovery('timed-out', TEXT.startTimeout, last);
  const bounded = async (operation, limit = Infinity) => {
    const effective = Math.max(0, Math.min(timeLeft(), limit));
    if (effective === 0) return { kind: 'timed-out' };
    let pending;
    try {
      pending = operation();
    } catch {
      return { kind: 'failed' };
    }
    return withDeadline(pending, signal, effective);
  };

  // null when the snapshot has nothing to open, else the run's outcome.
  async function tryOpen(snapshot) {
    const url = snapshot?.dashboardSessionUrl;
    if (url === undefined || url === null || url === '') return null;
    if (!isDashboardSessionUrl(url)) return recovery('invalid-session', TEXT.invalidSession, snapshot);
    report('opening', TEXT.openTitle, TEXT.openDetail, 92);
    const result = await bounded(() => callSafely(() => navigate(url)));
    if (result.kind === 'cancelled') return CANCELLED;
    if (result.kind === 'timed-out') return recovery('timed-out', TEXT.navigationTimeout, last);
    const reply = result.kind === 'value' ? result.value : null;
    if (reply?.ok !== true) {
      return recovery('navigation-failed', nonEmpty(reply?.message) ? reply.message : TEXT.navigationFailed, snapshot);
    }
    report('complete', TEXT.openTitle, TEXT.openDetail, 100);
    return { kind: 'navigated' };
  }

  // 1. Probe until the Core has finished starting.
  for (let first = true; ; first = false) {
    if (signal.aborted) return CANCELLED;
    if (expired()) return startTimeout();
    if (!first) {
      await abortableSleep(Math.min(timing.probeIntervalMs, timeLeft()), signal);
      if (signal.aborted) return CANCELLED;
      if (expired()) return startTimeout();
    }
    const detail = last?.status === 'checking' && nonEmpty(last.message) ? last.message : TEXT.startingDetail;
    report('checking', TEXT.startingTitle, detail, 12);
    const probe = await bounded(refresh, timing.probeLimitMs);
    if (probe.kind === 'cancelled') return CANCELLED;
    if (probe.kind === 'failed') { note = TEXT.noResponse; break; }
    if (probe.kind === 'timed-out') { note = TEXT.notFinished; break; }
    last = probe.value;
    if (last?.status === 'checking') continue;
    const opened = await tryOpen(last);
    if (opened) return opened;
    break;
  }

  // 2. and 3. Repair from the built-in copy, with a budget of its own.
  if (signal.aborted) return CANCELLED;
  if (expired()) return startTimeout();
  deadline = Math.max(deadline, Date.now() + timing.repairBudgetMs);
  report('repairing', TEXT.repairTitle, TEXT.repairDetail, 48);
  const repaired = await bounded(repair, timing.repairBudgetMs);
  if (repaired.kind === 'cancelled') return CANCELLED;
  if (repaired.kind === 'failed') return recovery('repair-failed', TEXT.repairFailed, last);
  if (repaired.kind === 'timed-out') return recovery('timed-out', TEXT.repairTimeout, last);
  const reply = repaired.value;
  if (reply?.ok !== true) {
    return recovery('repair-failed', nonEmpty(reply?.message) ? reply.message : TEXT.repairFailed, reply?.snapshot ?? last);
  }

  // 4. Verify what the repair brought.
  report('verifying', TEXT.verifyTitle, TEXT.verifyDetail, 72);
  if (reply.snapshot) {
    last = reply.snapshot;
    const opened = await tryOpen(last);
    if (opened) return opened;
  }

  // 5. Re-read once.
  if (signal.aborted) return CANCELLED;
  if (expired()) return startTimeout();
  await abortableSleep(Math.min(timing.rereadDelayMs, timeLeft()), signal);
  if (signal.aborted) return CANCELLED;
  if (expired()) return startTimeout();
  report('verifying', TEXT.verifyTitle, TEXT.verifyDetail, 82);
  const reread = await bounded(refresh);
  if (reread.kind === 'cancelled') return CANCELLED;
  if (reread.kind === 'timed-out') {
    note = TEXT.notFinished;
    return startTimeout();
  }
  if (reread.kind === 'failed') {
    note = TEXT.noResponse;
  } else {
    last = reread.value;
    const opened = await tryOpen(last);
    if (opened) return opened;
  }

  // 6. Nothing opened.
  if (expired()) return recovery('timed-out', TEXT.openTimeout, last);
  const message = note ?? (nonEmpty(last?.message) ? last.message : TEXT.missingSession);
  return recovery('missing-session', message, last);
}

// What the native side records for a start that ended on the recovery screen.
export function startupOutcomeRecord(outcome, elapsedMs, storeSnapshot) {
  return {
    reason: outcome.reason,
    elapsedMs: Math.min(MAX_RECORDED_ELAPSED_MS, Math.max(0, Math.floor(elapsedMs))),
    status: (outcome.snapshot ?? storeSnapshot).status,
  };
}
