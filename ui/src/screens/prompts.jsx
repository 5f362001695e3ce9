// The two update cards: a newer Core to install, and a Desktop update that is ready or installing.
// Loaded when a card first shows (see prompt_rules.js for when one is due).

import { COMMANDS, TEXT_UPDATE_DID_NOT_START, friendlyMessage, invokeCommand } from '../bridge.js';
import { nonEmptyText } from './prompt_rules.js';
import { clampPercent, Icon, ProgressTrack } from './shared.jsx';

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

// "Update now" runs through the root's `actions` (`exclusive` and `setNotice`), while no other start
// of it runs; a refusal because one is already running says nothing.
export function CoreUpdatePrompt({ busy, actions, onNotNow }) {
  const { exclusive, setNotice } = actions;
  const onUpdateNow = exclusive('coreUpdateStarting', ['coreUpdateStarting'], async () => {
    setNotice(null);
    try {
      await invokeCommand(COMMANDS.beginVisibleCoreUpdate);
    } catch (rejection) {
      const text = friendlyMessage(rejection, TEXT_UPDATE_DID_NOT_START);
      if (!text.toLowerCase().includes('already in progress')) setNotice({ ok: false, message: text });
    }
  });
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
