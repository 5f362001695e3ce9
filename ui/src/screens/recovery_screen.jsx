// The screen shown when start-up ended in recovery: what happened, the support code, and the way out.
// Loaded when a start first fails; the actions of its two buttons that open something load with it.

import { COMMANDS, invokeCommand } from '../bridge.js';
import { formatElapsed } from '../progress.js';
import { isSelfUpdateNoticeDue } from './prompt_rules.js';
import { SelfUpdatePrompt } from './prompts.jsx';
import { BrandRow, Icon, NoticeBanner, SettingsShortcut } from './shared.jsx';

const statusText = (status) => (typeof status === 'string' ? status.replaceAll('_', ' ') : '');

// A build that ships no Core has no built-in copy to recover to, so the note says what it needs
// instead. A snapshot that does not say (one the interface made itself) reads as the usual build.
const RECOVERY_PATH_BUNDLED = 'Recovery uses the built-in copy first, which can take a minute or two.';
const RECOVERY_PATH_WITHOUT_CORE = 'This build comes without a built-in copy: it needs the Tavik CLI (qen-tavik in ~/.local/bin or on the PATH) or a Core named in QEN_TAVIK_DESKTOP_CORE.';

export function terminalNote(elapsedMs, snapshot) {
  const recoveryPath = snapshot?.bundledCore === false ? RECOVERY_PATH_WITHOUT_CORE : RECOVERY_PATH_BUNDLED;
  return `Still trying in the background. ${formatElapsed(elapsedMs)} elapsed. QEN Tavik keeps watching and opens automatically if startup finishes. ${recoveryPath} A local log is saved if you need help.`;
}

// "Try again" and the text that stands in for it during the half-minute lock share one place
// as tall as the taller of the two, the absent one kept invisible, so the buttons after it never
// move under the pointer when one replaces the other.
function RetrySlot({ retryAvailable, busy, onRetryStartup }) {
  const reserved = (shown) => (shown ? {} : { 'aria-hidden': true, 'data-reserved': '' });
  return (
    <div className="startup-retry-slot">
      <button type="button" className="primary-button" onClick={onRetryStartup} disabled={busy || !retryAvailable}
        tabIndex={retryAvailable ? undefined : -1} {...reserved(retryAvailable)}>
        <Icon name="refresh" />
        <span>Try again</span>
      </button>
      <p className="startup-retry-exhausted" {...reserved(!retryAvailable)}>
        A retry is running or just finished. Wait half a minute before trying again so the current attempt can finish.
      </p>
    </div>
  );
}

export function RecoveryScreen({
  recovery, snapshot, elapsedMs, retryAvailable, openingBrowser, revealingLog, notice, selfUpdate,
  onShowDiagnosticLog, onOpenRecoveryDashboard, onRetryStartup, onCloseNotice, onOpenSettings,
  onRestartToUpdate, onPostponeSelfUpdate,
}) {
  const selfUpdateDue = isSelfUpdateNoticeDue(selfUpdate);
  const floating = Boolean(notice) || selfUpdateDue;
  const busy = openingBrowser || revealingLog;
  const facts = [
    ['Support code', recovery.reason],
    ['Time spent', `${(elapsedMs / 1000).toFixed(1)} seconds`],
    ['Status', statusText(snapshot.status)],
    ['Version', snapshot.coreVersion ?? 'Not available'],
    ['Latest message', snapshot.message],
  ];
  return (
    <main className={`onboarding-shell${floating ? ' has-floating-notice' : ''}`} role="alert">
      <SettingsShortcut onOpenSettings={onOpenSettings} />
      <BrandRow />
      <section className="onboarding-card startup-card startup-recovery-card">
        <div className="startup-recovery-story">
          <div className="onboarding-art startup-art danger">
            <Icon name="warning" />
          </div>
          <h1>QEN Tavik could not finish starting</h1>
          <p>{recovery.message}</p>
          <p className="startup-terminal-note">{terminalNote(elapsedMs, snapshot)}</p>
        </div>
        <div className="startup-recovery-help">
          <dl className="startup-diagnostics">
            {facts.map(([term, value]) => (
              <div key={term}>
                <dt>{term}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
          <div className="startup-support-note">
            <h2>Need help?</h2>
            <p>Show the local log and send that file with the support code. It stays on this computer.</p>
          </div>
          <div className="onboarding-actions startup-actions">
            <button type="button" className="secondary-button" onClick={onShowDiagnosticLog} disabled={busy}>
              {revealingLog ? <Icon name="refresh" className="spin" /> : <Icon name="external" />}
              <span>{revealingLog ? 'Opening log…' : 'Show local log'}</span>
            </button>
            <button type="button" className="secondary-button" onClick={onOpenRecoveryDashboard} disabled={busy}>
              {openingBrowser ? <Icon name="refresh" className="spin" /> : <Icon name="external" />}
              <span>{openingBrowser ? 'Opening browser…' : 'Open dashboard in browser'}</span>
            </button>
            <RetrySlot retryAvailable={retryAvailable} busy={busy} onRetryStartup={onRetryStartup} />
          </div>
          {/* The answer of a button shows under the buttons, where the one pressed is; the card
              grows downwards only, so no button moves when it comes or goes. */}
          <NoticeBanner notice={notice} onClose={onCloseNotice} />
        </div>
      </section>
      {selfUpdateDue ? (
        <SelfUpdatePrompt status={selfUpdate} onRestartToUpdate={onRestartToUpdate} onLater={onPostponeSelfUpdate} />
      ) : null}
    </main>
  );
}

// The root's view of the screen: `actions` are the root's own (`exclusive`, `completeAction`);
// the log and the browser hand-off are built from them here.
export default function RecoveryScreenHost({ actions, ...screen }) {
  const { exclusive, completeAction } = actions;
  const { snapshot } = screen;
  const skip = ['openingBrowser', 'revealingLog'];
  const onOpenRecoveryDashboard = exclusive('openingBrowser', skip, () =>
    completeAction(() => invokeCommand(COMMANDS.openDashboard, {
      url: typeof snapshot.dashboardSessionUrl === 'string' ? snapshot.dashboardSessionUrl : null,
    })));
  const onShowDiagnosticLog = exclusive('revealingLog', skip, () =>
    completeAction(() => invokeCommand(COMMANDS.revealDiagnosticLog)));
  return <RecoveryScreen {...screen} onOpenRecoveryDashboard={onOpenRecoveryDashboard} onShowDiagnosticLog={onShowDiagnosticLog} />;
}
