// What the update screen shows for a session, and the approval form's rules. Pure functions:
// the screen draws from them, the unit tests check them as tables.

export const UPDATE_TIMING = Object.freeze({ tickMs: 250, leaveAfterMs: 20_000 });

export const TEXT_PROOF_WHY = 'You turned on update approvals, so QEN Tavik asks before it changes anything. This keeps other people and programs from changing it without you.';

const TEXT_PROOF_NOT_ACCEPTED = 'That approval proof could not be accepted.';

const PHASE_LABELS = {
  preparing: 'Checking', awaiting_proof: 'Waiting for approval', updating: 'Installing', succeeded: 'Finished', failed: 'Not finished',
};

const trimmedText = (v) => (typeof v === 'string' ? v.trim() : '');
const presentText = (v) => typeof v === 'string' && v !== '';
export const clampPercent = (p) => (typeof p === 'number' && Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : 0);
const reportedPercent = (p) => (typeof p === 'number' && Number.isFinite(p) ? p : 0);

// A failed record that reports a check (the native side offers a new check as its follow-up):
// nothing was updated, so it is not called an update.
export const CHECK_FOR_UPDATES_ACTION = 'check_for_updates';

function headingOf(session, { failed, checkFailed, succeeded, productLabel }) {
  const title = trimmedText(session.title);
  if (checkFailed) return title || `The ${productLabel} update check didn't finish`;
  if (failed) return "The update didn't finish";
  if (session.action === 'open_desktop_release') return title || 'Download a newer Desktop installer';
  if (succeeded) return title || `${productLabel} is up to date`;
  if (session.phase === 'awaiting_proof') return title || 'QEN Tavik needs your OK to update';
  return title || `Updating ${productLabel}`;
}

function bodyOf(session, { failed, checkFailed, productLabel }) {
  if (checkFailed) return trimmedText(session.detail) || 'Nothing was changed.';
  // Only a session that names the running version may say that version still runs.
  if (failed && !presentText(session.currentVersion)) return 'Nothing was changed on this computer. You can try the update again.';
  if (failed) return `Your current ${productLabel} is still running. You can try the update again.`;
  const detail = typeof session.detail === 'string' ? session.detail : '';
  if (session.phase === 'awaiting_proof') return detail === '' ? 'Confirm this update to continue.' : detail;
  return detail;
}

function versionLineOf(session, productLabel) {
  if (!presentText(session.currentVersion)) return null;
  const latest = presentText(session.latestVersion) && session.latestVersion !== session.currentVersion
    ? ` → ${session.latestVersion}` : '';
  return `${productLabel} ${session.currentVersion}${latest}`;
}

// Everything the screen derives from one session record.
export function sessionView(session) {
  const phase = session.phase;
  const failed = phase === 'failed';
  const succeeded = phase === 'succeeded';
  const busy = phase === 'preparing' || phase === 'updating';
  const proofWanted = phase === 'awaiting_proof' && (session.proofMethod ?? null) !== null;
  const productLabel = session.product === 'desktop' ? 'Desktop' : 'Tavik CLI';
  const checkFailed = failed && session.action === CHECK_FOR_UPDATES_ACTION;
  const derived = { failed, checkFailed, succeeded, busy, proofWanted, productLabel };
  const percent = reportedPercent(session.percent);
  const shown = clampPercent(session.percent);
  return {
    ...derived,
    clockRunning: busy || proofWanted,
    heading: headingOf(session, derived),
    body: bodyOf(session, derived),
    versionLine: versionLineOf(session, productLabel),
    phaseLabel: Object.hasOwn(PHASE_LABELS, phase) ? PHASE_LABELS[phase] : 'Update',
    percentText: failed ? 'Stopped' : `${Math.round(shown)}%`,
    percentReported: percent,
    percentShown: shown,
    valueText: failed ? 'Update did not finish' : `${percent} percent`,
    earlyAccess: succeeded && session.action !== 'open_desktop_release'
      && typeof session.title === 'string' && session.title.toLowerCase().includes('up to date'),
    // A finished session holds the window only until the user goes elsewhere.
    finished: failed || succeeded,
  };
}

// The update screen's elapsed clock: restarted (at 0) for each running state and phase, then
// ticked to the time since that restart. A tick of an earlier restart changes nothing.
export const startClock = (running, phase, now) => ({ running, phase, startedAt: now, now });
export const clockNeedsRestart = (clock, running, phase) => clock.running !== running || clock.phase !== phase;
export const tickClock = (clock, startedAt, now) => (clock.startedAt === startedAt ? { ...clock, now } : clock);
export const elapsedOfClock = (clock) => (clock.running ? Math.max(0, clock.now - clock.startedAt) : 0);

export const canLeave = (view, phase, elapsedMs) =>
  view.clockRunning && (phase === 'updating' || elapsedMs >= UPDATE_TIMING.leaveAfterMs);

export function footnoteText(phase, elapsedMs) {
  if (phase === 'updating') return 'You can open QEN Tavik now. The new version finishes starting in the background.';
  if (elapsedMs < UPDATE_TIMING.leaveAfterMs) return 'QEN Tavik reconnects your apps first, then starts the new version.';
  return 'You can open QEN Tavik while this finishes.';
}

export const leaveLabel = (phase) => (phase === 'updating' ? 'Open QEN Tavik' : 'Use current version');

// The approval form ------------------------------------------------------------------------

// What the code field keeps of a typed text: its digits, at most eight.
export const keepCodeDigits = (text) => String(text ?? '').replace(/[^0-9]/g, '').slice(0, 8);

export function isProofReady(method, password, code) {
  const hasPassword = trimmedText(password) !== '';
  const hasCode = trimmedText(code) !== '';
  if (hasPassword && hasCode) return false;
  if (method === 'totp') return hasCode;
  if (method === 'password') return hasPassword;
  return false;
}

export const proofArguments = (method, password, code) => ({
  password: method === 'password' ? password : null,
  totpCode: method === 'totp' ? code : null,
});

// A refusal of the proof: an error object's message, else one fixed text (a native refusal
// text is never shown as it is).
export const proofRejectionText = (rejection) => (rejection instanceof Error ? rejection.message : TEXT_PROOF_NOT_ACCEPTED);

export const proofFieldCopy = (method) => (method === 'totp'
  ? { label: 'Authenticator code', help: 'Enter the current code from your authenticator app. QEN Tavik uses it right away.' }
  : { label: 'Approval password', help: 'Enter the approval password you set for updates.' });

// The early-access row ---------------------------------------------------------------------

export const earlyAccessCopy = (channel) => (channel === 'beta'
  ? { text: "Early access is on — you'll get preview releases before everyone else.", button: 'Switch back to Recommended', next: 'stable' }
  : { text: 'Want new features sooner? Early access installs preview releases before everyone else.', button: 'Turn on Early access', next: 'beta' });
