// The settings screen: both products' versions and update states, the update channel and the
// window and notification switches, the update check, and the way to diagnostics and help.
// It reads the settings overview itself each time it is shown; its actions live in
// settings_logic.js.

import { Fragment, useEffect, useRef, useState } from 'react';
import { COMMANDS, EVENTS, listenToEvent } from '../bridge.js';
import { coreKindLabel, DESKTOP_CHANNEL_OPTIONS, runNotificationAction } from '../overview.js';
import { isNewerKnown } from './prompt_rules.js';
import {
  coreUpdateRowState, createSettingsModel, desktopUpdateRowState, feedbackFor, formatLastChecked, permissionText, TEXT_NOTIFICATION_ACTION,
} from './settings_logic.js';
import { BrandRow, Icon } from './shared.jsx';
import { useScreenModel } from './screen_model.js';

const STATE_ICONS = { busy: 'refresh', ok: 'check', error: 'warning', action: 'refresh' };

function StateBadge({ state }) {
  return (
    <span className={`update-state ${state.tone}`} role="status">
      {STATE_ICONS[state.tone]
        ? <Icon name={STATE_ICONS[state.tone]} className={state.tone === 'busy' ? 'spin' : undefined} />
        : <span className="update-state-dot" aria-hidden="true" />}
      <span>{state.label}</span>
    </span>
  );
}

export function UpdateRow({
  title, detail, state, current, latest, lastChecked, onReleaseNotes, actionLabel, actionBusy, onAction, coreVersion,
}) {
  const newer = coreVersion === undefined ? typeof latest === 'string' && latest !== '' && latest !== current
    : isNewerKnown(latest, coreVersion, current);
  return (
    <div className="update-row">
      <div className="update-row-copy">
        <strong>{title}</strong>
        <small>{detail}</small>
        {state.note ? <small className="update-row-note">{state.note}</small> : null}
        <span className="update-row-meta">
          {`${newer ? `Latest version ${latest} · ` : ''}Last checked ${formatLastChecked(lastChecked, Date.now(), document.documentElement.lang || undefined)}`}
        </span>
      </div>
      <div className="update-row-side">
        <StateBadge state={state} />
        <div className="update-row-actions">
          {state.showReleaseNotes ? (
            <button type="button" className="text-button" onClick={onReleaseNotes}>{state.releaseLabel ?? "What's new"}</button>
          ) : null}
          {actionLabel && onAction ? (
            <button type="button" className="secondary-button compact" onClick={onAction} disabled={actionBusy}>
              {actionBusy ? 'Working…' : actionLabel}
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}

// The answer to the last change of a setting, under its detail. The line is always there, so an
// answer that comes or goes moves nothing on the screen.
function SettingFeedback({ text }) {
  return <small className="setting-feedback" role="status" aria-live="polite">{text}</small>;
}

export function SettingToggleRow({ name, label, detail, checked, disabled, onChange, feedback = '' }) {
  const id = `setting-${name}`;
  return (
    <div className="setting-row">
      <label htmlFor={id}>
        <strong>{label}</strong>
        <small id={`${id}-detail`}>{detail}</small>
        <SettingFeedback text={feedback} />
      </label>
      <input
        id={id}
        type="checkbox"
        name={name}
        checked={checked}
        disabled={disabled}
        aria-describedby={`${id}-detail`}
        onChange={(e) => onChange(e.target.name, e.target.checked)}
      />
    </div>
  );
}

export function NotificationPermissionPanel({ enabled, permission, platform, onRefresh }) {
  const [working, setWorking] = useState(false);
  const [message, setMessage] = useState('');
  const shown = useRef(true);
  const inFlight = useRef(false);
  const refresh = useRef(onRefresh);
  refresh.current = onRefresh;

  // An answer about notifications says nothing once they are turned off.
  useEffect(() => {
    if (!enabled) setMessage('');
  }, [enabled]);

  // Read again when the user comes back (a permission changed in the system settings) and when a
  // notification server starts or changes (one that starts after the application, at login).
  useEffect(() => {
    shown.current = true;
    const onFocus = () => refresh.current?.();
    window.addEventListener('focus', onFocus);
    let active = true;
    let stopListening = null;
    listenToEvent(EVENTS.notificationServer, onFocus).then((stop) => {
      if (active) stopListening = stop;
      else stop().catch(() => {});
    }, () => {});
    return () => {
      active = false;
      shown.current = false;
      window.removeEventListener('focus', onFocus);
      stopListening?.().catch(() => {});
    };
  }, []);

  const run = async (command) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setWorking(true);
    try {
      const reply = await runNotificationAction(command);
      if (shown.current) {
        setMessage(reply.message);
        refresh.current?.();
      }
    } catch {
      if (shown.current) setMessage(TEXT_NOTIFICATION_ACTION);
    } finally {
      inFlight.current = false;
      if (shown.current) setWorking(false);
    }
  };

  return (
    <div className="shell-notification-panel">
      <p className="shell-settings-note">{permissionText(permission)}</p>
      <div className="shell-notification-actions">
        {permission === 'not_requested' ? (
          <button type="button" className="button button-secondary" disabled={working || !enabled}
            onClick={() => run(COMMANDS.requestNotificationPermission)}>Request notification permission</button>
        ) : null}
        {platform === 'windows' || platform === 'macos' ? (
          <button type="button" className="button button-secondary" disabled={working}
            onClick={() => run(COMMANDS.openNotificationSettings)}>Open system notification settings</button>
        ) : null}
        <button type="button" className="button button-secondary" disabled={working || !enabled || permission === 'unavailable'}
          onClick={() => run(COMMANDS.testNotification)}>{working ? 'Working…' : 'Send test notification'}</button>
      </div>
      <p className="shell-settings-note">Notification actions depend on your desktop. The authenticated inbox is always available from the QEN Tavik tray.</p>
      <p className="shell-settings-note shell-panel-message" role="status">{message}</p>
    </div>
  );
}

const SWITCHES = [
  ['launchAtLogin', 'Start when you sign in', 'Open QEN Tavik automatically after you sign in to this computer.'],
  ['notifications', 'Notifications', 'Request notifications when local approvals or protection need attention.'],
  ['hideOnClose', 'Keep running when the window closes', 'Closing the window hides Desktop. The tray shows the last checked Core status; use Quit QEN Tavik to exit Desktop.'],
];

function coreDetail(overview) {
  if (overview.coreUpdate.status === 'packaged') return overview.coreUpdate.message;
  const version = `Version ${typeof overview.coreVersion === 'string' && overview.coreVersion !== '' ? overview.coreVersion : 'Not available'}`;
  return overview.coreChannelFollowsPreference ? version : `${version} · ${coreKindLabel(overview.coreKind)}`;
}

function SettingsBody({ state, actions, onBack, onOpenDiagnostics }) {
  const { overview, saving, checking, restarting, coreUpdateStarting, logsOpening, feedback } = state;
  const { preferences, desktopUpdate, coreUpdate } = overview;
  const desktopState = desktopUpdateRowState(desktopUpdate);
  const coreState = coreUpdateRowState(coreUpdate, overview.coreVersion);
  const packaged = coreUpdate.status === 'packaged';
  return (
    <section className="onboarding-card shell-settings-card">
      <div className="shell-page-header">
        <button type="button" className="text-button shell-back-button" onClick={onBack}>← Back</button>
        <h1>Settings</h1>
        <p>Versions, updates, and how this window behaves.</p>
      </div>
      <section className="shell-settings-group" aria-labelledby="settings-updates-heading">
        <h2 id="settings-updates-heading">Updates</h2>
        <UpdateRow
          title="Desktop app"
          detail={`Version ${overview.appVersion}`}
          state={desktopState}
          current={overview.appVersion}
          latest={desktopUpdate.latestVersion}
          lastChecked={desktopUpdate.checkedAt}
          onReleaseNotes={actions.openDesktopReleaseNotes}
          actionLabel={desktopUpdate.phase === 'ready' ? 'Restart to finish' : null}
          actionBusy={restarting}
          onAction={desktopUpdate.phase === 'ready' ? actions.restartToFinish : null}
        />
        <UpdateRow
          title="Tavik CLI"
          detail={coreDetail(overview)}
          state={coreState}
          current={coreUpdate.currentVersion}
          coreVersion={overview.coreVersion}
          latest={coreUpdate.latestVersion}
          lastChecked={coreUpdate.lastCheckedAt}
          onReleaseNotes={packaged ? actions.openDesktopReleaseNotes : actions.openCoreReleaseNotes}
          actionLabel={coreState.tone === 'action' ? 'Install update' : null}
          actionBusy={coreUpdateStarting}
          onAction={coreState.tone === 'action' ? actions.installCoreUpdate : null}
        />
        <div className="setting-row">
          <label htmlFor="setting-update-channel">
            <strong>Update frequency</strong>
            <small id="setting-update-channel-detail">
              {overview.coreChannelFollowsPreference
                ? 'Early access installs preview releases before everyone else. Recommended is the most stable choice.'
                : 'Applies to this app. Your Tavik CLI is installed separately and updates itself.'}
            </small>
            <SettingFeedback text={feedbackFor(state.preferenceFeedback, 'updateChannel')} />
          </label>
          <select
            id="setting-update-channel"
            aria-label="Update frequency"
            aria-describedby="setting-update-channel-detail"
            value={preferences.updateChannel}
            disabled={saving}
            onChange={(e) => actions.changeChannel(e.target.value)}
          >
            {DESKTOP_CHANNEL_OPTIONS.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
          </select>
        </div>
        <div className="shell-check-row">
          <button type="button" className="secondary-button" onClick={actions.checkForUpdates} disabled={checking}>
            <Icon name="refresh" className={checking ? 'spin' : undefined} />
            <span>{checking ? 'Checking…' : 'Check for updates now'}</span>
          </button>
          <p className="shell-feedback" aria-live="polite">{feedback}</p>
        </div>
      </section>
      <section className="shell-settings-group" aria-labelledby="settings-general-heading">
        <h2 id="settings-general-heading">General</h2>
        {SWITCHES.map(([name, label, detail], index) => (
          <Fragment key={name}>
            <SettingToggleRow name={name} label={label} detail={detail} checked={preferences[name] === true}
              disabled={saving} onChange={actions.changeSwitch} feedback={feedbackFor(state.preferenceFeedback, name)} />
            {index === 1 ? (
              <NotificationPermissionPanel enabled={preferences.notifications === true}
                permission={overview.notificationPermission} platform={overview.platform} onRefresh={actions.read} />
            ) : null}
          </Fragment>
        ))}
      </section>
      <section className="shell-settings-group" aria-labelledby="settings-help-heading">
        <h2 id="settings-help-heading">Help</h2>
        <div className="shell-help-actions">
          <button type="button" className="secondary-button" onClick={onOpenDiagnostics}>
            <Icon name="diagnostics" /><span>Open diagnostics</span>
          </button>
          <button type="button" className="secondary-button" onClick={actions.showLogsFolder} disabled={logsOpening}>
            <Icon name="external" /><span>{logsOpening ? 'Opening…' : 'Show logs folder'}</span>
          </button>
          <button type="button" className="secondary-button" onClick={actions.reportIssue}>
            <Icon name="external" /><span>Report an issue</span>
          </button>
        </div>
      </section>
    </section>
  );
}

export function SettingsScreen({ onBack, onOpenDiagnostics }) {
  const [state, actions] = useScreenModel(() => createSettingsModel(), (a) => a.read());
  if (state.readFailed) {
    return (
      <main className="onboarding-shell shell-page">
        <BrandRow />
        <section className="onboarding-card shell-settings-card" role="alert">
          <h1>Settings are not available right now</h1>
          <p>QEN Tavik Desktop could not read its settings. Try again in a moment.</p>
          <div className="onboarding-actions shell-page-actions">
            <button type="button" className="secondary-button" onClick={onBack}>Back</button>
            <button type="button" className="primary-button" onClick={actions.read}>
              <Icon name="refresh" /><span>Try again</span>
            </button>
          </div>
        </section>
      </main>
    );
  }
  if (!state.overview) {
    return (
      <main className="onboarding-shell shell-page" aria-busy="true">
        <BrandRow />
        <section className="onboarding-card shell-settings-card" role="status">
          <h1>Settings</h1>
          <p>Loading…</p>
        </section>
      </main>
    );
  }
  return (
    <main className="onboarding-shell shell-page">
      <BrandRow />
      <SettingsBody state={state} actions={actions} onBack={onBack} onOpenDiagnostics={onOpenDiagnostics} />
    </main>
  );
}

export default SettingsScreen;
