// The settings overview as the settings, diagnostics and update screens read it: its
// validator, the labels of its words, and the two bridge wrappers only those screens use.
// Kept out of the start-up script: only the screens loaded on first use import this.

import { COMMANDS, invokeCommand } from './bridge.js';
import { absentNullOr, isBoolean, isPlainRecord, isWord, recordOf } from './records.js';

export const TEXT_SETTINGS_UNREADABLE = 'Desktop could not read its settings.';
export const TEXT_NOTIFICATION_UNCONFIRMED = 'Desktop could not confirm the notification action.';

const RUNTIME_STATES = ['ready', 'attention_required', 'setup_required', 'runtime_unavailable', 'incompatible'];
const PROTECTION_STATES = ['protected', 'partial', 'degraded', 'not_configured', 'unknown'];
const CLOUD_STATES = ['connected', 'not_connected', 'syncing', 'error', 'unknown'];
const EVIDENCE = ['reported', 'unknown'];
const NOTIFICATION_PERMISSIONS = ['granted', 'denied', 'not_requested', 'unknown', 'unavailable'];

export const isNotificationPermission = isWord(NOTIFICATION_PERMISSIONS);

export const isPolicyObservation = recordOf({
  contractVersion: (v) => v === 'tavik-desktop-bootstrap.v1',
  sampleAgeSeconds: (v) => v === null || (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0),
  liveStatusSupported: isBoolean,
  runtimeState: isWord(RUNTIME_STATES), protectionState: isWord(PROTECTION_STATES),
  cloudState: isWord(CLOUD_STATES), receivedEvidence: isWord(EVIDENCE), appliedEvidence: isWord(EVIDENCE),
});

const anyText = (v) => typeof v === 'string';
const nonNullObject = (v) => typeof v === 'object' && v !== null;
export const isSettingsOverview = recordOf({
  appVersion: anyText, desktopChannel: anyText, coreKind: anyText, coreChannel: anyText,
  platform: anyText, architecture: anyText,
  coreChannelFollowsPreference: isBoolean,
  coreVersion: absentNullOr(anyText), lastSupportCode: absentNullOr(anyText),
  policyObservation: absentNullOr(isPolicyObservation),
  notificationPermission: (v) => v === undefined || isNotificationPermission(v),
  preferences: nonNullObject, coreUpdate: nonNullObject, desktopUpdate: nonNullObject,
});

const CORE_KIND_LABELS = { bundled: 'Built in', managed: 'Managed by this app', external: 'Installed separately', override: 'Developer override' };
export const coreKindLabel = (kind) => (Object.hasOwn(CORE_KIND_LABELS, kind) ? CORE_KIND_LABELS[kind] : 'Not detected yet');

// The Desktop's update channels by the names the user picks them by in Settings; the
// diagnostics summary names the chosen one the same way.
export const DESKTOP_CHANNEL_OPTIONS = [['stable', 'Recommended'], ['beta', 'Early access']];
export function desktopChannelLabel(channel) {
  const option = DESKTOP_CHANNEL_OPTIONS.find(([value]) => value === channel);
  return option ? option[1] : 'Unknown';
}

export function channelLabel(channel) {
  if (channel === 'stable') return 'Stable';
  if (channel === 'beta' || channel === 'alpha') return 'Beta';
  return 'Unknown';
}

export async function readSettingsOverview() {
  const reply = await invokeCommand(COMMANDS.getSettingsOverview);
  if (!isSettingsOverview(reply)) throw new Error(TEXT_SETTINGS_UNREADABLE);
  return reply;
}

export async function runNotificationAction(command) {
  const reply = await invokeCommand(command);
  if (!isPlainRecord(reply) || typeof reply.ok !== 'boolean' || typeof reply.message !== 'string') {
    throw new Error(TEXT_NOTIFICATION_UNCONFIRMED);
  }
  return { ok: reply.ok, message: reply.message };
}
