// The two update cards: a newer Core to install, and a Desktop update that is ready or installing.

import { isPlainRecord } from '../records.js';
import { clampPercent, Icon, ProgressTrack } from './shared.jsx';

const SESSION_VISIBLE_PHASES = ['preparing', 'awaiting_proof', 'updating', 'succeeded', 'failed'];

export const isSessionVisible = (session) => isPlainRecord(session) && SESSION_VISIBLE_PHASES.includes(session.phase);

export const isSelfUpdateNoticeDue = (status) =>
  isPlainRecord(status) && (status.phase === 'ready' || status.phase === 'installing') && status.dismissed !== true;

const nonEmptyText = (v) => typeof v === 'string' && v !== '';

// A latest version counts when it is known and differs from the version in use.
export function isNewerKnown(latest, coreVersion, statusCurrent) {
  if (!nonEmptyText(latest)) return false;
  const current = nonEmptyText(coreVersion) ? coreVersion : statusCurrent;
  return latest !== current;
}

export function isCoreUpdatePromptDue(session, coreUpdate, dismissed, coreVersion) {
  if (dismissed || isSessionVisible(session) || !isPlainRecord(coreUpdate)) return false;
  if (coreUpdate.status === 'managed_externally') return false;
  return isNewerKnown(coreUpdate.latestVersion, coreVersion, coreUpdate.currentVersion);
}

const hasPercent = (p) => typeof p === 'number' && Number.isFinite(p);

export function UpdatePromptCard({
  icon, spin, title, body, primaryLabel, onPrimary, primaryDisabled,
  secondaryLabel, onSecondary, secondaryDisabled, percent,
}) {
  return (
    <div className="self-update-notice" role="status" aria-live="polite">
      <div className={`self-update-art${spin ? ' spinning' : ''}`}>
        <Icon name={icon} className={spin ? 'spin' : undefined} />
      </div>
      <div className="self-update-copy">
        <strong>{title}</strong>
        <p>{body}</p>
        {hasPercent(percent) ? (
          <ProgressTrack percent={percent} className="self-update-progress" label="Download progress" />
        ) : null}
      </div>
      <div className="self-update-actions">
        <button type="button" className="primary-button compact" onClick={onPrimary} disabled={primaryDisabled}>
          {primaryLabel}
        </button>
        <button type="button" className="secondary-button compact" onClick={onSecondary} disabled={secondaryDisabled}>
          {secondaryLabel}
        </button>
      </div>
    </div>
  );
}

export function CoreUpdatePrompt({ busy, onUpdateNow, onNotNow }) {
  return (
    <UpdatePromptCard
      icon="refresh"
      spin={false}
      title="A new version of QEN Tavik is ready."
      body="Update now to get the latest fixes. Tavik CLI restarts on the new version; if that fails, the previous version comes back."
      primaryLabel={busy ? 'Starting…' : 'Update now'}
      onPrimary={onUpdateNow}
      primaryDisabled={busy}
      secondaryLabel="Not now"
      onSecondary={onNotNow}
      secondaryDisabled={busy}
    />
  );
}

export function SelfUpdatePrompt({ status, onRestartToUpdate, onLater }) {
  if (status.phase === 'installing') {
    const percent = hasPercent(status.percent) ? status.percent : null;
    return (
      <UpdatePromptCard
        icon="refresh"
        spin
        title="Installing the update"
        body="QEN Tavik restarts on its own when this finishes. You can keep this window open to watch progress."
        primaryLabel={percent === null ? 'Installing…' : `Installing… ${Math.round(clampPercent(percent))}%`}
        primaryDisabled
        secondaryLabel="Later"
        secondaryDisabled
        percent={percent}
      />
    );
  }
  const body = nonEmptyText(status.latestVersion)
    ? `Version ${status.latestVersion} is ready to install. Your protection keeps running until you restart.`
    : 'A new version is ready to install. Your protection keeps running until you restart.';
  return (
    <UpdatePromptCard
      icon="check"
      spin={false}
      title="Update ready"
      body={body}
      primaryLabel="Restart to update"
      onPrimary={onRestartToUpdate}
      primaryDisabled={false}
      secondaryLabel="Later"
      onSecondary={onLater}
      secondaryDisabled={false}
    />
  );
}
