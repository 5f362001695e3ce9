// The interface's only way to native code: named commands and events over the injected
// bridge global. Adds no time limit, retry or cancellation; callers bound calls themselves.
// Native rejection texts are never shown raw: friendlyMessage maps the known ones and
// falls back to the caller's text for everything else.

import {
  isDesktopSnapshot, isPlainRecord, normalizeShellView, unreadableSnapshot,
} from './records.js';

export const BRIDGE_GLOBAL = '__QEN_TAVIK_BRIDGE__';

export const COMMANDS = Object.freeze({
  getSnapshot: 'desktop_get_snapshot',
  repairCoreRuntime: 'desktop_repair_core_runtime',
  navigateToDashboard: 'desktop_navigate_to_dashboard',
  recordStartupOutcome: 'desktop_record_startup_outcome',
  openDashboard: 'desktop_open_dashboard',
  revealDiagnosticLog: 'desktop_reveal_diagnostic_log',
  getUpdateSession: 'desktop_get_update_session',
  beginVisibleCoreUpdate: 'desktop_begin_visible_core_update',
  submitUpdateProof: 'desktop_submit_update_proof',
  dismissUpdateSession: 'desktop_dismiss_update_session',
  abandonVisibleUpdate: 'desktop_abandon_visible_update',
  getSelfUpdate: 'desktop_get_self_update',
  applySelfUpdate: 'desktop_apply_self_update',
  dismissSelfUpdate: 'desktop_dismiss_self_update',
  checkSelfUpdate: 'desktop_check_self_update',
  discoverCoreUpdate: 'desktop_discover_core_update',
  openDesktopReleaseNotes: 'desktop_open_desktop_release_notes',
  openCoreReleaseNotes: 'desktop_open_core_release_notes',
  openIssuePage: 'desktop_open_issue_page',
  getSettingsOverview: 'desktop_get_settings_overview',
  updatePreferences: 'desktop_update_preferences',
  runDiagnostics: 'desktop_run_diagnostics',
  getShellView: 'desktop_get_shell_view',
  setShellView: 'desktop_set_shell_view',
  testNotification: 'desktop_test_notification',
  requestNotificationPermission: 'desktop_request_notification_permission',
  openNotificationSettings: 'desktop_open_notification_settings',
});

export const EVENTS = Object.freeze({
  shellView: 'desktop-shell-view',
  updateSession: 'desktop-update-session',
  selfUpdate: 'desktop-self-update',
  notificationServer: 'desktop-notification-server',
});

// Texts shown when a call fails; each caller names its own (unused ones drop out of the build).
export const TEXT_REPAIR_NOT_STARTED = 'Desktop could not start its signed bundled Core repair operation.';
export const TEXT_ACTION_INCOMPLETE = 'The local Desktop action did not complete.';
export const TEXT_ANOTHER_ACTION = 'Another local Desktop action is still running.';
export const TEXT_WINDOW_COULD_NOT_OPEN = 'This window could not open QEN Tavik.';
export const TEXT_ANOTHER_CORE_UPDATE = 'Desktop could not start another Core update.';
export const TEXT_UPDATE_DID_NOT_START = 'The update did not start. Try again.';
export const TEXT_DOWNLOAD_PAGE = 'The Desktop download page could not be opened. Check your default browser and try again.';

const shownAsIs = (text) => [text, text];
export const nativeMessageTexts = Object.freeze(new Map([
  shownAsIs('A Core update is already in progress.'),
  shownAsIs('A Core update is still in progress.'),
  shownAsIs('An update is in progress. The dashboard opens when it finishes.'),
  ['Desktop could not start a Core update.', 'Desktop could not start a Core update. Try again.'],
  ['The operating system could not start the default browser.', 'Your browser could not be opened. Check your default browser in system settings, then try again.'],
  ['The operating system rejected opening this link in the default browser.', 'Your browser could not open the link. Check your default browser in system settings, then try again.'],
]));

const bridge = () => globalThis[BRIDGE_GLOBAL];
const bridgeMissing = () => new Error('The native bridge is not available.');

export function invokeCommand(name, args = {}) {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') return Promise.reject(bridgeMissing());
  try {
    return Promise.resolve(b.invoke(name, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function stopListening(event, eventId) {
  try {
    bridge()?.unregisterListener?.(event, eventId);
  } catch {
    // Delivery is also gated on our side; the unlisten below still runs.
  }
  return invokeCommand('plugin:event|unlisten', { event, eventId });
}

// Resolves to an unsubscribe function. Deliveries after unsubscribing, and exceptions thrown
// by the handler, never reach the bridge's caller.
export async function listenToEvent(event, handler) {
  const b = bridge();
  if (!b || typeof b.transformCallback !== 'function') throw bridgeMissing();
  let active = true;
  const callbackId = b.transformCallback((delivered) => {
    if (!active) return;
    try {
      handler(delivered);
    } catch (error) {
      console.error(`The ${event} handler failed`, error);
    }
  }, false);
  const release = () => {
    active = false;
    try {
      b.unregisterCallback?.(callbackId);
    } catch {
      // Nothing else to release.
    }
  };
  let eventId;
  try {
    eventId = await invokeCommand('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callbackId });
  } catch (error) {
    release();
    throw error;
  }
  return () => {
    active = false;
    return stopListening(event, eventId).finally(release);
  };
}

// The payload of a delivered event, or undefined when the delivery is not an event object.
export const eventPayload = (delivered) => (isPlainRecord(delivered) ? delivered.payload : undefined);

export async function fetchSnapshot() {
  try {
    const reply = await invokeCommand(COMMANDS.getSnapshot);
    return isDesktopSnapshot(reply) ? reply : unreadableSnapshot();
  } catch {
    return unreadableSnapshot();
  }
}

export async function readShellView() {
  return normalizeShellView(await invokeCommand(COMMANDS.getShellView));
}

function rejectionText(rejection) {
  if (typeof rejection === 'string') return rejection;
  if (rejection instanceof Error) return rejection.message;
  return null;
}

export function friendlyMessage(rejection, fallback) {
  const text = rejectionText(rejection);
  if (text !== null && nativeMessageTexts.has(text)) return nativeMessageTexts.get(text);
  return fallback;
}

export const downloadPageMessage = (rejection) => friendlyMessage(rejection, TEXT_DOWNLOAD_PAGE);
