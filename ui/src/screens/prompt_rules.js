// When each update card is due. Kept apart from the cards themselves: the root decides on every
// render, while the cards load only when one first shows.

import { isPlainRecord } from '../records.js';

const SESSION_VISIBLE_PHASES = ['preparing', 'awaiting_proof', 'updating', 'succeeded', 'failed'];

export const isSessionVisible = (session) => isPlainRecord(session) && SESSION_VISIBLE_PHASES.includes(session.phase);

export const isSelfUpdateNoticeDue = (status) =>
  isPlainRecord(status) && (status.phase === 'ready' || status.phase === 'installing') && status.dismissed !== true;

export const nonEmptyText = (v) => typeof v === 'string' && v !== '';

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
