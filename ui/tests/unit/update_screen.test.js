import { afterEach, describe, expect, it, vi } from 'vitest';
import { createEarlyAccessModel } from '../../src/screens/settings_logic.js';
import {
  canLeave, clockNeedsRestart, earlyAccessCopy, elapsedOfClock, footnoteText, isProofReady, keepCodeDigits, leaveLabel,
  proofArguments, proofRejectionText, sessionView, startClock, tickClock,
} from '../../src/screens/update_logic.js';

afterEach(() => vi.useRealTimers());

const session = (overrides = {}) => ({
  phase: 'preparing', channel: 'stable', proofMethod: null, percent: 6, title: 'Updating Tavik CLI',
  detail: 'Getting the update ready.', currentVersion: '3.0.9', latestVersion: null, product: 'cli', action: null, error: null,
  ...overrides,
});

describe('what the update screen shows for a session', () => {
  it.each([
    ['preparing', session(), { heading: 'Updating Tavik CLI', body: 'Getting the update ready.', phaseLabel: 'Checking', busy: true, clockRunning: true }],
    ['preparing without a title', session({ title: '   ' }), { heading: 'Updating Tavik CLI' }],
    ['a Desktop install without a title', session({ title: '', product: 'desktop', phase: 'updating' }), { heading: 'Updating Desktop', phaseLabel: 'Installing' }],
    ['awaiting a password', session({ phase: 'awaiting_proof', proofMethod: 'password', title: '', detail: '' }),
      { heading: 'QEN Tavik needs your OK to update', body: 'Confirm this update to continue.', phaseLabel: 'Waiting for approval', proofWanted: true, clockRunning: true, busy: false }],
    ['awaiting without a method', session({ phase: 'awaiting_proof', proofMethod: null }), { proofWanted: false, clockRunning: false }],
    ['succeeded, titled', session({ phase: 'succeeded', title: 'Tavik CLI is up to date', percent: 100 }),
      { heading: 'Tavik CLI is up to date', phaseLabel: 'Finished', earlyAccess: true, clockRunning: false }],
    ['succeeded, untitled', session({ phase: 'succeeded', title: '' }), { heading: 'Tavik CLI is up to date', earlyAccess: false }],
    ['succeeded, already up to date in capitals', session({ phase: 'succeeded', title: 'Tavik CLI is already UP TO DATE' }), { earlyAccess: true }],
    ['succeeded with the download action', session({ phase: 'succeeded', title: '', action: 'open_desktop_release' }),
      { heading: 'Download a newer Desktop installer', earlyAccess: false }],
    ['failed', session({ phase: 'failed', title: 'Your current version is still running', percent: 40 }),
      { heading: "The update didn't finish", body: 'Your current Tavik CLI is still running. You can try the update again.', phaseLabel: 'Not finished', percentText: 'Stopped', valueText: 'Update did not finish' }],
    ['failed with the download action', session({ phase: 'failed', action: 'open_desktop_release' }), { heading: "The update didn't finish" }],
    ['failed with no Core found', session({ phase: 'failed', currentVersion: null }),
      { heading: "The update didn't finish", body: 'Nothing was changed on this computer. You can try the update again.', versionLine: null, finished: true }],
    // A check that did not finish is not an update that did not: it says which check and why.
    ['a Desktop check that did not finish', session({
      phase: 'failed', percent: 100, product: 'desktop', currentVersion: '3.0.96', action: 'check_for_updates',
      title: 'The Desktop app update check did not finish', detail: 'Nothing was changed. This version of QEN Tavik Desktop is still running.',
      error: 'The Desktop app update check did not finish: the update server could not be reached.',
    }), {
      heading: 'The Desktop app update check did not finish', body: 'Nothing was changed. This version of QEN Tavik Desktop is still running.',
      checkFailed: true, versionLine: 'Desktop 3.0.96', finished: true,
    }],
    ['a Tavik CLI check without a title', session({ phase: 'failed', action: 'check_for_updates', title: ' ', detail: '' }),
      { heading: "The Tavik CLI update check didn't finish", body: 'Nothing was changed.', checkFailed: true }],
    ['a failed update is no failed check', session({ phase: 'failed' }), { checkFailed: false }],
    ['an unknown phase', session({ phase: 'later' }), { phaseLabel: 'Update', busy: false }],
  ])('%s', (_, value, expected) => expect(sessionView(value)).toMatchObject(expected));

  it.each([
    [130, '100%', 100, 130, '130 percent'],
    [-5, '0%', 0, -5, '-5 percent'],
    [42, '42%', 42, 42, '42 percent'],
    ['x', '0%', 0, 0, '0 percent'],
  ])('percent %s shows %s, fills %s and reports %s', (percent, text, fill, reported, valueText) =>
    expect(sessionView(session({ percent }))).toMatchObject({ percentText: text, percentShown: fill, percentReported: reported, valueText }));

  it.each([
    ['3.0.9', '3.1.0', 'cli', 'Tavik CLI 3.0.9 → 3.1.0'],
    ['3.0.95', '3.0.96', 'desktop', 'Desktop 3.0.95 → 3.0.96'],
    ['3.0.9', '3.0.9', 'cli', 'Tavik CLI 3.0.9'],
    ['3.0.9', null, 'cli', 'Tavik CLI 3.0.9'],
    [null, '3.1.0', 'cli', null],
  ])('versions %s and %s of %s read %s', (currentVersion, latestVersion, product, line) =>
    expect(sessionView(session({ currentVersion, latestVersion, product })).versionLine).toBe(line));

  it.each([
    ['preparing', 0, false, 'QEN Tavik reconnects your apps first, then starts the new version.'],
    ['preparing', 19_999, false, 'QEN Tavik reconnects your apps first, then starts the new version.'],
    ['preparing', 20_000, true, 'You can open QEN Tavik while this finishes.'],
    ['updating', 0, true, 'You can open QEN Tavik now. The new version finishes starting in the background.'],
    ['awaiting_proof', 25_000, true, 'You can open QEN Tavik while this finishes.'],
  ])('%s after %i ms: can leave %s', (phase, elapsed, leave, footnote) => {
    const view = sessionView(session({ phase, proofMethod: phase === 'awaiting_proof' ? 'totp' : null }));
    expect(canLeave(view, phase, elapsed)).toBe(leave);
    expect(footnoteText(phase, elapsed)).toBe(footnote);
  });

  it('never offers to leave an awaiting session without a method', () => {
    const view = sessionView(session({ phase: 'awaiting_proof', proofMethod: null }));
    expect(canLeave(view, 'awaiting_proof', 60_000)).toBe(false);
  });

  it('restarts its clock at 0 for each phase, and a tick of an earlier restart changes nothing', () => {
    let clock = startClock(true, 'preparing', 1_000);
    clock = tickClock(clock, 1_000, 26_000);
    expect(elapsedOfClock(clock)).toBe(25_000);
    // The phase changes: the render that brings it restarts the clock before anything reads it.
    expect(clockNeedsRestart(clock, true, 'preparing')).toBe(false);
    expect(clockNeedsRestart(clock, true, 'awaiting_proof')).toBe(true);
    expect(clockNeedsRestart(clock, false, 'preparing')).toBe(true);
    const awaiting = startClock(true, 'awaiting_proof', 26_100);
    expect(elapsedOfClock(awaiting)).toBe(0);
    expect(tickClock(awaiting, clock.startedAt, 26_300)).toBe(awaiting);
    expect(elapsedOfClock(tickClock(awaiting, awaiting.startedAt, 27_100))).toBe(1_000);
    expect(elapsedOfClock(tickClock(startClock(false, 'succeeded', 0), 0, 5_000))).toBe(0);
  });

  it.each([['updating', 'Open QEN Tavik'], ['preparing', 'Use current version'], ['awaiting_proof', 'Use current version']])(
    'the leave button in %s reads %s', (phase, label) => expect(leaveLabel(phase)).toBe(label));
});

describe('the approval form', () => {
  it('keeps typed digits only, eight at most', () => {
    let field = '';
    for (const key of ['1', '2', 'a', '3', '4', ' ', '5', '6', '7', '8', '9']) field = keepCodeDigits(field + key);
    expect(field).toBe('12345678');
    expect(isProofReady('totp', '', field)).toBe(true);
    expect(keepCodeDigits('١٢٣')).toBe('');
  });

  it.each([
    ['totp', '', '123456', true],
    ['totp', '', '', false],
    ['totp', 'secret', '', false],
    ['totp', 'secret', '123456', false],
    ['password', 'secret', '', true],
    ['password', '   ', '', false],
    ['password', '', '123456', false],
    ['password', ' secret ', '  ', true],
    [null, 'secret', '', false],
  ])('method %s with password %j and code %j: ready %s', (method, password, code, ready) =>
    expect(isProofReady(method, password, code)).toBe(ready));

  it.each([
    ['password', 'secret', '', { password: 'secret', totpCode: null }],
    ['totp', '', '123456', { password: null, totpCode: '123456' }],
  ])('sends both keys for %s', (method, password, code, args) => expect(proofArguments(method, password, code)).toEqual(args));

  it.each([
    [new Error('The approval service is busy.'), 'The approval service is busy.'],
    ['Enter your local approval password to continue this update.', 'That approval proof could not be accepted.'],
    ['Enter the authenticator code. Tavik does not ask for the password when MFA is on.', 'That approval proof could not be accepted.'],
    ['Enter the approval password or the authenticator code, never both.', 'That approval proof could not be accepted.'],
    ['No Core update is waiting for approval proof.', 'That approval proof could not be accepted.'],
    ['wrong secret hunter2', 'That approval proof could not be accepted.'],
    [{ code: 1 }, 'That approval proof could not be accepted.'],
    [undefined, 'That approval proof could not be accepted.'],
  ])('a rejection %j shows %s', (rejection, text) => expect(proofRejectionText(rejection)).toBe(text));
});

describe('the early-access row', () => {
  const preferences = (updateChannel) => ({ launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel });
  const setup = (channel, reply) => {
    const calls = [];
    const onEnabled = vi.fn();
    const invoke = vi.fn((name, args) => {
      calls.push({ name, args });
      return typeof reply === 'function' ? reply() : Promise.resolve(reply);
    });
    const row = createEarlyAccessModel(onEnabled, {
      invoke, readOverview: () => Promise.resolve({ preferences: preferences(channel) }),
    });
    return { row, calls, onEnabled };
  };

  it.each([
    ['stable', { ok: true, message: 'Saved.' }, 'beta', false, true],
    ['beta', { ok: true, message: '' }, 'stable', false, false],
    ['stable', { ok: false, message: 'Disk full.' }, 'stable', true, false],
    ['stable', () => Promise.reject('refused'), 'stable', true, false],
  ])('on %s, a reply %j leaves %s (not saved %s, update started %s)', async (channel, reply, after, notSaved, started) => {
    const { row, calls, onEnabled } = setup(channel, reply);
    await row.read();
    await row.toggle();
    expect(calls).toHaveLength(1);
    expect(calls[0].args.preferences.updateChannel).toBe(channel === 'beta' ? 'stable' : 'beta');
    expect(row.model.get()).toMatchObject({ saving: false, notSaved, preferences: { updateChannel: after } });
    expect(onEnabled).toHaveBeenCalledTimes(started ? 1 : 0);
  });

  it('ignores a second press while saving and drops a read that lands after the row has gone', async () => {
    vi.useFakeTimers();
    const { row, calls } = setup('stable', () => new Promise((resolve) => setTimeout(() => resolve({ ok: true, message: '' }), 500)));
    await row.read();
    const first = row.toggle();
    row.toggle();
    expect(row.model.get().saving).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    await first;
    expect(calls).toHaveLength(1);

    const late = createEarlyAccessModel(() => {}, { readOverview: () => new Promise((resolve) => setTimeout(() => resolve({ preferences: preferences('beta') }), 100)) });
    const pending = late.read();
    late.model.detach();
    await vi.advanceTimersByTimeAsync(100);
    await pending;
    expect(late.model.get().preferences).toBeNull();
  });

  it('hides itself after a failed read', async () => {
    const row = createEarlyAccessModel(() => {}, { readOverview: () => Promise.reject(new Error('no')) });
    await row.read();
    expect(row.model.get()).toMatchObject({ readFailed: true, preferences: null });
  });

  it.each([['beta', 'Switch back to Recommended'], ['stable', 'Turn on Early access']])(
    'on %s offers %s', (channel, button) => expect(earlyAccessCopy(channel).button).toBe(button));
});
