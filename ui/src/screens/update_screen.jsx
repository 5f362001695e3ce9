// The screen of a visible update session: phase, progress and versions, the approval form
// when the update asks for proof, and the ways out (a finished session also to settings). The root owns the session and
// the busy flags; the actions of the ways out are built here from the root's own (they load with the screen), and this
// screen owns its elapsed clock, the form and the early-access row.
// The typed secret lives only in the form's state: kept after a refusal so it can be corrected,
// cleared once the native side has taken it, and gone when the form goes.

import { useEffect, useRef, useState } from 'react';
import {
  COMMANDS, TEXT_ANOTHER_CORE_UPDATE, TEXT_WINDOW_COULD_NOT_OPEN, downloadPageMessage, friendlyMessage, invokeCommand,
} from '../bridge.js';
import { formatElapsed } from '../progress.js';
import { createEarlyAccessModel } from './settings_logic.js';
import { BrandRow, Icon, NoticeBanner, SettingsShortcut } from './shared.jsx';
import {
  canLeave, clockNeedsRestart, earlyAccessCopy, elapsedOfClock, footnoteText, isProofReady, keepCodeDigits, leaveLabel, proofArguments, proofFieldCopy,
  proofRejectionText, sessionView, startClock, TEXT_PROOF_WHY, tickClock, UPDATE_TIMING,
} from './update_logic.js';
import { useScreenModel } from './screen_model.js';

// Milliseconds since the clock last restarted; restarts whenever `running` or `phase` changes.
// The restart happens during the render that brings the change (React draws again before it
// commits), so no frame shows the previous phase's time and a button meant for later.
function useElapsedClock(running, phase) {
  const [clock, setClock] = useState(() => startClock(running, phase, Date.now()));
  let current = clock;
  if (clockNeedsRestart(clock, running, phase)) {
    current = startClock(running, phase, Date.now());
    setClock(current);
  }
  const { startedAt } = current;
  useEffect(() => {
    if (!running) return undefined;
    const id = setInterval(() => setClock((c) => tickClock(c, startedAt, Date.now())), UPDATE_TIMING.tickMs);
    return () => clearInterval(id);
  }, [running, startedAt]);
  return elapsedOfClock(current);
}

function ActionButton({ primary, busy, busyLabel, label, icon, onClick, disabled }) {
  return (
    <button type="button" className={primary ? 'primary-button' : 'secondary-button'} onClick={onClick} disabled={disabled}>
      {busy ? <Icon name="refresh" className="spin" /> : <Icon name={icon} />}
      <span>{busy ? busyLabel : label}</span>
    </button>
  );
}

export function ApprovalProofForm({ method, disabled }) {
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState(null);
  const running = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const ready = isProofReady(method, password, code);
  const inputDisabled = disabled || submitting;
  const { label, help } = proofFieldCopy(method);

  const onSubmit = async (event) => {
    event.preventDefault();
    if (!ready || running.current || disabled) return;
    const args = proofArguments(method, password, code);
    running.current = true;
    setSubmitting(true);
    setError(null);
    try {
      await invokeCommand(COMMANDS.submitUpdateProof, args);
      if (alive.current) {
        setPassword('');
        setCode('');
      }
    } catch (rejection) {
      if (alive.current) setError(proofRejectionText(rejection));
    } finally {
      running.current = false;
      if (alive.current) setSubmitting(false);
    }
  };

  const common = { disabled: inputDisabled, 'aria-describedby': 'update-proof-help', autoFocus: true };
  return (
    <form className="update-proof-form" onSubmit={onSubmit} noValidate>
      <p className="update-proof-why">{TEXT_PROOF_WHY}</p>
      <div className="update-proof-field">
        <label htmlFor={method === 'totp' ? 'update-proof-totp' : 'update-proof-password'}>{label}</label>
        {method === 'totp' ? (
          <input
            {...common}
            key="totp"
            id="update-proof-totp"
            name="totp"
            type="text"
            inputMode="numeric"
            autoComplete="one-time-code"
            pattern="[0-9]*"
            spellCheck={false}
            maxLength={8}
            value={code}
            onChange={(e) => {
              setCode(keepCodeDigits(e.target.value));
              setPassword('');
              setError(null);
            }}
          />
        ) : (
          <input
            {...common}
            key="password"
            id="update-proof-password"
            name="password"
            type="password"
            autoComplete="current-password"
            minLength={1}
            value={password}
            onChange={(e) => {
              setPassword(e.target.value);
              setCode('');
              setError(null);
            }}
          />
        )}
      </div>
      <p id="update-proof-help">{help}</p>
      {error ? <p role="alert">{error}</p> : null}
      <button type="submit" className="primary-button" disabled={!ready || inputDisabled}>
        {submitting ? 'Confirming…' : 'Approve and update'}
      </button>
    </form>
  );
}

export function EarlyAccessRow({ onChannelEnabled }) {
  const enabled = useRef(onChannelEnabled);
  enabled.current = onChannelEnabled;
  const [state, actions] = useScreenModel(
    () => createEarlyAccessModel(() => enabled.current?.()),
    (a) => {
      if (!a.model.get().preferences) a.read();
    },
  );
  if (!state.preferences || state.readFailed) return null;
  const copy = earlyAccessCopy(state.preferences.updateChannel);
  return (
    <div className="early-access-row">
      <p>{copy.text}</p>
      <button type="button" className="text-button" onClick={actions.toggle} disabled={state.saving}>
        {state.saving ? 'Saving…' : copy.button}
      </button>
      {state.notSaved ? <p role="alert">That change was not saved. Try again.</p> : null}
    </div>
  );
}

function UpdateSessionActions({ session, view, elapsed, flags, actions }) {
  const { continuing, retrying, openingDesktopRelease, revealingLog } = flags;
  const actionsBusy = continuing || retrying || openingDesktopRelease || revealingLog;
  if (view.failed) {
    return (
      <>
        {typeof session.error === 'string' && session.error !== '' ? <p className="startup-retry-exhausted">{session.error}</p> : null}
        <div className="onboarding-actions startup-actions">
          <ActionButton busy={revealingLog} busyLabel="Opening log…" label="Show diagnostic log" icon="external"
            onClick={actions.onShowDiagnosticLog} disabled={actionsBusy} />
          {/* A check that did not finish is not retried as an update of what it never checked. */}
          {view.checkFailed ? null : (
            <ActionButton busy={retrying} busyLabel="Starting update…" label="Try update again" icon="refresh"
              onClick={actions.onRetryUpdate} disabled={actionsBusy} />
          )}
          <ActionButton primary busy={continuing} busyLabel="Opening dashboard…" label="Open dashboard" icon="check"
            onClick={actions.onContinueToDashboard} disabled={actionsBusy} />
        </div>
      </>
    );
  }
  if (view.succeeded) {
    const offersDownload = session.action === 'open_desktop_release';
    return (
      <>
        <div className="onboarding-actions startup-actions">
          {offersDownload ? (
            <ActionButton primary busy={openingDesktopRelease} busyLabel="Opening download page…" label="Download Desktop update"
              icon="external" onClick={actions.onOpenDesktopRelease} disabled={actionsBusy} />
          ) : null}
          <ActionButton primary={!offersDownload} busy={continuing} busyLabel="Opening QEN Tavik…" label="Open dashboard" icon="check"
            onClick={actions.onContinueToDashboard} disabled={actionsBusy} />
        </div>
        {view.earlyAccess ? <EarlyAccessRow onChannelEnabled={actions.onRetryUpdate} /> : null}
      </>
    );
  }
  return (
    <>
      <p className="startup-elapsed" role="status">{`${formatElapsed(elapsed)} elapsed`}</p>
      <p className="startup-footnote">{footnoteText(session.phase, elapsed)}</p>
      {canLeave(view, session.phase, elapsed) ? (
        <div className="onboarding-actions startup-actions">
          <ActionButton primary busy={continuing} busyLabel="Opening QEN Tavik…" label={leaveLabel(session.phase)} icon="check"
            onClick={actions.onUseCurrentVersion} disabled={actionsBusy} />
        </div>
      ) : null}
    </>
  );
}

// Settings from a finished session: the session is put away (the native side then sends the idle
// session, which lets the settings screen show); a refusal leaves the screen as it is.
function openSettingsFromFinished(onOpenSettings) {
  onOpenSettings();
  invokeCommand(COMMANDS.dismissUpdateSession).catch(() => {});
}

export function UpdateScreen({
  session, notice, continuing, retrying, openingDesktopRelease, revealingLog,
  onCloseNotice, onContinueToDashboard, onUseCurrentVersion, onRetryUpdate, onShowDiagnosticLog, onOpenDesktopRelease,
  onOpenSettings,
}) {
  const view = sessionView(session);
  const elapsed = useElapsedClock(view.clockRunning, session.phase);
  const flags = { continuing, retrying, openingDesktopRelease, revealingLog };
  const actionsBusy = Object.values(flags).some(Boolean);
  const actions = { onContinueToDashboard, onUseCurrentVersion, onRetryUpdate, onShowDiagnosticLog, onOpenDesktopRelease };
  const artIcon = view.failed ? 'warning' : view.succeeded ? 'check' : 'refresh';
  return (
    <main className="onboarding-shell" aria-live="polite" aria-busy={view.busy} role={view.failed ? 'alert' : 'status'}>
      {view.finished && onOpenSettings ? <SettingsShortcut onOpenSettings={() => openSettingsFromFinished(onOpenSettings)} /> : null}
      <BrandRow />
      <section className={`onboarding-card startup-card${view.failed ? ' startup-recovery-card' : ''}`}>
        <div className={`onboarding-art startup-art${view.failed ? ' danger' : ''}`}>
          <Icon name={artIcon} className={view.busy ? 'spin' : undefined} />
        </div>
        <h1>{view.heading}</h1>
        <p>{view.body}</p>
        {view.versionLine ? <p className="startup-version-line" aria-label={view.versionLine}>{view.versionLine}</p> : null}
        <div className="startup-progress-block">
          <div className="startup-progress-labels">
            <span>{view.phaseLabel}</span>
            <span>{view.percentText}</span>
          </div>
          <div
            className={`startup-progress-track${view.failed ? ' failed' : ''}`}
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={view.percentReported}
            aria-valuetext={view.valueText}
            aria-label="Update progress"
          >
            <div className="startup-progress-fill" style={{ transform: `scaleX(${view.percentShown / 100})` }} />
          </div>
        </div>
        {view.proofWanted ? (
          <ApprovalProofForm key={session.proofMethod} method={session.proofMethod} disabled={view.busy || actionsBusy} />
        ) : null}
        <UpdateSessionActions session={session} view={view} elapsed={elapsed} flags={flags} actions={actions} />
      </section>
      <NoticeBanner notice={notice} onClose={onCloseNotice} />
    </main>
  );
}

const UPDATE_SKIPS = ['continuing', 'retrying', 'revealingLog'];

// The root's view of the screen. `actions` are the root's own: `exclusive` (run unless a flag is
// busy), `completeAction`, `refresh`, `setNotice`, `acceptSession`, `navigate` and `waitForDashboardUrl`.
export default function UpdateScreenHost({ actions, ...screen }) {
  const { exclusive, completeAction, refresh, setNotice, acceptSession, navigate, waitForDashboardUrl } = actions;
  const onShowDiagnosticLog = exclusive('revealingLog', UPDATE_SKIPS, () =>
    completeAction(() => invokeCommand(COMMANDS.revealDiagnosticLog)));

  // Leaves the update screen for the dashboard. A running update is given up first and waits for
  // the dashboard; a finished one reads once and is put away either way, so start-up takes over
  // (it opens the dashboard or tells why not) instead of the screen waiting on a Core that may
  // not exist.
  const leaveUpdate = (abandonFirst) => exclusive('continuing', UPDATE_SKIPS, async () => {
    setNotice(null);
    try {
      if (abandonFirst) acceptSession(await invokeCommand(COMMANDS.abandonVisibleUpdate));
      const found = await waitForDashboardUrl(refresh, undefined, abandonFirst ? undefined : 1);
      const opened = found.kind === 'ready' && (await completeAction(() => navigate(found.url), { noticeOnSuccess: false })).ok;
      if (!opened && abandonFirst) return;
      acceptSession(await invokeCommand(COMMANDS.dismissUpdateSession));
    } catch (rejection) {
      setNotice({ ok: false, message: friendlyMessage(rejection, TEXT_WINDOW_COULD_NOT_OPEN) });
    }
  });

  const onRetryUpdate = exclusive('retrying', UPDATE_SKIPS, async () => {
    setNotice(null);
    try {
      await invokeCommand(COMMANDS.beginVisibleCoreUpdate);
    } catch (rejection) {
      setNotice({ ok: false, message: friendlyMessage(rejection, TEXT_ANOTHER_CORE_UPDATE) });
    }
  });

  const onOpenDesktopRelease = exclusive('openingDesktopRelease', [...UPDATE_SKIPS, 'openingDesktopRelease'], async () => {
    setNotice(null);
    try {
      await invokeCommand(COMMANDS.openDesktopReleaseNotes);
    } catch (rejection) {
      setNotice({ ok: false, message: downloadPageMessage(rejection) });
    }
  });

  return (
    <UpdateScreen
      {...screen}
      onContinueToDashboard={leaveUpdate(false)}
      onUseCurrentVersion={leaveUpdate(true)}
      onRetryUpdate={onRetryUpdate}
      onShowDiagnosticLog={onShowDiagnosticLog}
      onOpenDesktopRelease={onOpenDesktopRelease}
    />
  );
}
