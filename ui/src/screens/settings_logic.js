// The settings and diagnostics screens' rules and actions, kept apart from drawing: the update
// rows' states, the last-checked text, the update check summary, the support summary, and one
// model per screen whose actions call native commands and patch the screen's state.

import { COMMANDS, downloadPageMessage, invokeCommand } from '../bridge.js';
import { channelLabel, coreKindLabel, desktopChannelLabel, isPolicyObservation, readSettingsOverview } from '../overview.js';
import { isPlainRecord } from '../records.js';
import { isNewerKnown } from './prompt_rules.js';
import { createModel, withFlag } from './screen_model.js';

export const TEXT_SETTINGS_UPDATE_DID_NOT_START = 'The Core update did not start. Try again.';
export const TEXT_LOGS_FOLDER = 'The logs folder did not open.';
export const TEXT_RESTART_NOT_STARTED = 'The restart did not start. Try again.';
export const TEXT_CHECKS_DID_NOT_FINISH = 'The checks did not finish. Try again in a moment.';
export const TEXT_NOTIFICATION_ACTION = 'The notification action did not finish. Check system settings or open the inbox from the tray.';
export const TEXT_NOT_SAVED = 'That setting was not saved. Try again.';
export const TEXT_SAVED = 'Saved.';
export const TEXT_CHECKING = 'Checking for updates…';
export const TEXT_COPIED = 'Summary copied. It only contains version and platform facts.';
export const TEXT_COPY_FAILED = 'Copying did not work. Try again.';
export const UPDATE_CHANNELS = Object.freeze(['stable', 'beta']);

const nonEmpty = (v) => typeof v === 'string' && v !== '';
const coreCurrent = (status, coreVersion) => (nonEmpty(coreVersion) ? coreVersion : status.currentVersion);

// A row that did not finish also says why, in the status's own words (the native side says when
// the update server could not be reached).
const failedRow = (label, message) => ({ tone: 'error', label, showReleaseNotes: false, ...(nonEmpty(message) ? { note: message } : {}) });

export function desktopUpdateRowState(status) {
  const s = isPlainRecord(status) ? status : {};
  const row = (tone, label, showReleaseNotes = false) => ({ tone, label, showReleaseNotes });
  if (s.phase === 'checking') return row('busy', 'Checking…');
  if (s.phase === 'installing') return row('busy', 'Installing the update…');
  if (s.phase === 'ready') return row('action', 'Update ready — restart to finish', s.latestVersion !== null && s.latestVersion !== undefined);
  if (s.phase === 'failed') return failedRow('The last check did not finish. Try again.', s.message);
  if (nonEmpty(s.checkedAt)) return row('ok', "You're on the latest version");
  if (nonEmpty(s.message)) return row('unknown', s.message);
  return row('unknown', 'Not checked yet');
}

export function coreUpdateRowState(status, coreVersion) {
  const s = isPlainRecord(status) ? status : {};
  const row = (tone, label, showReleaseNotes = false, releaseLabel) =>
    (releaseLabel ? { tone, label, showReleaseNotes, releaseLabel } : { tone, label, showReleaseNotes });
  if (s.status === 'managed_externally') return row('unknown', 'Updated outside this app');
  if (s.status === 'packaged') return row('unknown', 'Updates with Desktop', true, 'Open download page');
  if (s.status === 'publishing') return row('busy', 'A newer Tavik CLI is still publishing');
  if (s.status === 'checking') return row('busy', 'Checking…');
  if (s.status === 'failed') return failedRow('The last update did not finish. Try again.', s.message);
  if (isNewerKnown(s.latestVersion, coreVersion, s.currentVersion)) return row('action', 'Update ready', true);
  // "Latest" only on the word of a check that found this version to be the newest: a time kept
  // from an earlier run, or the status the start chose, says nothing of what that check found.
  if (nonEmpty(s.latestVersion) && s.latestVersion === coreCurrent(s, coreVersion)) return row('ok', "You're on the latest version");
  const checkedBefore = nonEmpty(s.lastCheckedAt) || s.status === 'updated' || s.status === 'current';
  return row('unknown', checkedBefore ? 'Not checked since QEN Tavik started' : 'Not checked yet');
}

// Units of the last-checked text, each with the limit its value must stay under.
const RELATIVE_UNITS = [['second', 60, 60], ['minute', 60, 60], ['hour', 60, 24], ['day', 24, 7], ['week', 7, 4.345], ['month', 4.345, 12], ['year', 12, Infinity]];

export function formatLastChecked(timestamp, now = Date.now(), locale = undefined) {
  if (timestamp === null || timestamp === undefined || timestamp === '') return 'Never';
  const at = typeof timestamp === 'string' ? Date.parse(timestamp) : Number.NaN;
  if (Number.isNaN(at)) return 'Unknown';
  let value = Math.round((at - now) / 1000);
  let unit = 'second';
  for (const [name, divisor, limit] of RELATIVE_UNITS) {
    if (name !== 'second') value /= divisor;
    unit = name;
    if (Math.abs(value) < limit) break;
  }
  const rounded = Math.round(value);
  return new Intl.RelativeTimeFormat(locale, { numeric: 'auto' }).format(rounded === 0 ? 0 : rounded, unit);
}

// Which of the two checks did not finish, by name; each row says why.
function unfinishedChecks(desktop, core) {
  const desktopFailed = !isPlainRecord(desktop) || desktop.phase === 'failed';
  const coreFailed = !isPlainRecord(core) || core.status === 'failed';
  if (desktopFailed && coreFailed) return 'The Desktop app and Tavik CLI update checks did not finish. Try again.';
  if (desktopFailed) return 'The Desktop app update check did not finish. Try again.';
  if (coreFailed) return 'The Tavik CLI update check did not finish. Try again.';
  return null;
}

export function updateCheckSummary(desktop, core, coreVersion) {
  const unfinished = unfinishedChecks(desktop, core);
  if (unfinished) return unfinished;
  if (desktop.phase === 'ready' || isNewerKnown(core.latestVersion, coreVersion, core.currentVersion)) return 'An update is ready.';
  if (desktop.phase === 'checking' || core.status === 'checking') return 'Still checking. Results update in a moment.';
  if (core.status === 'publishing') return 'A newer Tavik CLI is still publishing. Try again in a minute.';
  if (core.status === 'packaged') return 'Tavik CLI ships with Desktop. Download a newer Desktop installer.';
  // A Tavik CLI that the user's own setup chose was not checked: only the Desktop app was.
  if (core.status === 'managed_externally') return 'The Desktop app is up to date. Your Tavik CLI is updated outside this app.';
  return "You're up to date.";
}

const PERMISSION_TEXTS = {
  granted: 'OS permission: allowed. Your notification preference is separate from system permission.',
  denied: "OS permission: blocked. Enable QEN Tavik in your computer's notification settings.",
  not_requested: 'OS permission: not requested. Request permission to receive notifications.',
  unavailable: 'OS notification support is unavailable in this environment. Open the inbox from the tray.',
};
export const permissionText = (permission) => (Object.hasOwn(PERMISSION_TEXTS, String(permission))
  ? PERMISSION_TEXTS[permission]
  : 'OS permission is unknown. This system does not expose a reliable permission check. Check system settings and send a test.');

export function diagnosticsSummaryText(overview) {
  const o = overview;
  const line = (label, value) => `${label}: ${value === null || value === undefined || value === '' ? 'Not available' : value}`;
  const desktopUpdate = isPlainRecord(o.desktopUpdate) ? o.desktopUpdate : {};
  const coreUpdate = isPlainRecord(o.coreUpdate) ? o.coreUpdate : {};
  const platform = [o.platform, o.architecture].filter(nonEmpty).join(' ');
  const lines = [
    'QEN Tavik Desktop diagnostics',
    line('App version', o.appVersion),
    line('App channel', desktopChannelLabel(o.desktopChannel)),
    line('Tavik CLI version', o.coreVersion),
    line('Tavik CLI kind', coreKindLabel(o.coreKind)),
    line('Tavik CLI channel', channelLabel(o.coreChannel)),
    line('Platform', platform),
    line('Latest known app version', desktopUpdate.latestVersion),
    line('Latest known Tavik CLI version', coreUpdate.latestVersion),
    line('Last app update check', desktopUpdate.checkedAt),
    line('Last Tavik CLI update check', coreUpdate.lastCheckedAt),
    line('Support code', o.lastSupportCode),
  ];
  const p = o.policyObservation;
  if (isPolicyObservation(p)) {
    lines.push(
      `Core observation contract: ${p.contractVersion}`,
      `Core observation age: ${p.sampleAgeSeconds === null ? 'unknown' : `${p.sampleAgeSeconds} seconds`}`,
      `Live status contract: ${p.liveStatusSupported ? 'supported' : 'startup sample only'}`,
      `Runtime state in sample: ${p.runtimeState}`,
      `Local protection in sample: ${p.protectionState}`,
      `Cloud state in sample: ${p.cloudState}`,
      `Received policy evidence in sample: ${p.receivedEvidence}`,
      `Applied policy evidence in sample: ${p.appliedEvidence}`,
    );
  } else {
    lines.push('Core observation: unavailable');
  }
  return lines.join('\n');
}

// The text a save left by one control, or '' for any other control.
export const feedbackFor = (preferenceFeedback, control) =>
  (preferenceFeedback && preferenceFeedback.control === control ? preferenceFeedback.text : '');

// Both update checks together; each result is missing when its call was rejected.
export async function runUpdateChecks(invoke = invokeCommand) {
  const [desktop, core] = await Promise.allSettled([invoke(COMMANDS.checkSelfUpdate), invoke(COMMANDS.discoverCoreUpdate)]);
  const valueOf = (settled) => (settled.status === 'fulfilled' ? settled.value : null);
  return { desktop: valueOf(desktop), core: valueOf(core) };
}

const ignore = () => {};
const replyMessage = (reply) => (isPlainRecord(reply) && typeof reply.message === 'string' ? reply.message : '');

// Seams of both screens; the defaults are the real bridge and clipboard.
const defaultDeps = () => ({
  invoke: invokeCommand,
  readOverview: readSettingsOverview,
  writeClipboard: (text) => navigator.clipboard.writeText(text),
});

// Actions shared by both screens: the logs folder and the issue page.
function sharedActions(model, invoke) {
  return {
    showLogsFolder: () => withFlag(model, 'logsOpening', () =>
      invoke(COMMANDS.revealDiagnosticLog).then(ignore, () => model.set({ feedback: TEXT_LOGS_FOLDER }))),
    reportIssue: () => invoke(COMMANDS.openIssuePage).then(ignore, ignore),
  };
}

export function createSettingsModel(overrides = {}) {
  const { invoke, readOverview } = { ...defaultDeps(), ...overrides };
  const model = createModel({
    overview: null, readFailed: false, saving: false, checking: false, restarting: false,
    coreUpdateStarting: false, logsOpening: false, feedback: '', preferenceFeedback: null,
  });
  let readNumber = 0;

  // Resolves with the overview read, or null when the read failed or a newer read overtook it.
  const read = async () => {
    const number = ++readNumber;
    try {
      const overview = await readOverview();
      if (number !== readNumber) return null;
      model.set({ overview, readFailed: false });
      return overview;
    } catch {
      if (number === readNumber) model.set({ readFailed: true });
      return null;
    }
  };

  // A save's answer is shown by the control that changed (`control`: the preference's name), where
  // the user is looking; the update check keeps the feedback line for itself.
  const savePreferences = async (next, control) => {
    const { overview: kept, saving } = model.get();
    if (!kept || saving) return;
    model.set({ saving: true, overview: { ...kept, preferences: next } });
    const answer = (text) => ({ preferenceFeedback: { control, text } });
    try {
      const reply = await invoke(COMMANDS.updatePreferences, { preferences: next });
      if (isPlainRecord(reply) && reply.ok === true) {
        model.set(answer(replyMessage(reply) || TEXT_SAVED));
        read();
      } else {
        model.set({ overview: kept, ...answer(replyMessage(reply) || TEXT_NOT_SAVED) });
      }
    } catch {
      model.set({ overview: kept, ...answer(TEXT_NOT_SAVED) });
    } finally {
      model.set({ saving: false });
    }
  };

  const currentPreferences = () => model.get().overview?.preferences;

  return {
    model,
    read,
    savePreferences,
    changeSwitch(name, checked) {
      const preferences = currentPreferences();
      if (!preferences || !['launchAtLogin', 'notifications', 'hideOnClose'].includes(name)) return Promise.resolve();
      return savePreferences({ ...preferences, [name]: checked === true }, name);
    },
    changeChannel(channel) {
      const preferences = currentPreferences();
      if (!preferences || !UPDATE_CHANNELS.includes(channel)) return Promise.resolve();
      return savePreferences({ ...preferences, updateChannel: channel }, 'updateChannel');
    },
    checkForUpdates: () => withFlag(model, 'checking', async () => {
      model.set({ feedback: TEXT_CHECKING });
      const { desktop, core } = await runUpdateChecks(invoke);
      const fresh = await read();
      const coreVersion = (fresh ?? model.get().overview)?.coreVersion ?? null;
      model.set({ feedback: updateCheckSummary(desktop, core, coreVersion) });
    }),
    restartToFinish: () => withFlag(model, 'restarting', () =>
      invoke(COMMANDS.applySelfUpdate).then(ignore, () => model.set({ feedback: TEXT_RESTART_NOT_STARTED }))),
    installCoreUpdate: () => withFlag(model, 'coreUpdateStarting', () =>
      invoke(COMMANDS.beginVisibleCoreUpdate).then(ignore, () => model.set({ feedback: TEXT_SETTINGS_UPDATE_DID_NOT_START }))),
    openDesktopReleaseNotes: () =>
      invoke(COMMANDS.openDesktopReleaseNotes).then(ignore, (rejection) => model.set({ feedback: downloadPageMessage(rejection) })),
    openCoreReleaseNotes: () => invoke(COMMANDS.openCoreReleaseNotes).then(ignore, ignore),
    ...sharedActions(model, invoke),
  };
}

export function createDiagnosticsModel(overrides = {}) {
  const { invoke, readOverview, writeClipboard } = { ...defaultDeps(), ...overrides };
  const model = createModel({ overview: null, result: null, running: false, checking: false, logsOpening: false, feedback: '' });
  const read = () => readOverview().then((overview) => {
    model.set({ overview });
    return overview;
  }, () => null);
  return {
    model,
    read,
    runChecks: () => withFlag(model, 'running', async () => {
      model.set({ result: null });
      let result;
      try {
        const reply = await invoke(COMMANDS.runDiagnostics);
        if (!isPlainRecord(reply) || typeof reply.ok !== 'boolean') throw new Error('unreadable reply');
        result = { ok: reply.ok, message: replyMessage(reply) };
      } catch {
        result = { ok: false, message: TEXT_CHECKS_DID_NOT_FINISH };
      }
      model.set({ result });
    }),
    checkForUpdates: () => withFlag(model, 'checking', async () => {
      model.set({ feedback: TEXT_CHECKING });
      const { desktop, core } = await runUpdateChecks(invoke);
      await read();
      model.set({ feedback: updateCheckSummary(desktop, core, null) });
    }),
    async copySummary() {
      const { overview } = model.get();
      if (!overview) return;
      try {
        await writeClipboard(diagnosticsSummaryText(overview));
        model.set({ feedback: TEXT_COPIED });
      } catch {
        model.set({ feedback: TEXT_COPY_FAILED });
      }
    },
    ...sharedActions(model, invoke),
  };
}

// The update screen's early-access row: reads the preferences once, then flips the channel;
// turning early access on also runs `onChannelEnabled` (a new visible Core update).
export function createEarlyAccessModel(onChannelEnabled, overrides = {}) {
  const { invoke, readOverview } = { ...defaultDeps(), ...overrides };
  const model = createModel({ preferences: null, readFailed: false, saving: false, notSaved: false });
  return {
    model,
    read: () => readOverview().then(
      (overview) => model.set({ preferences: overview.preferences }),
      () => model.set({ readFailed: true }),
    ),
    toggle: () => withFlag(model, 'saving', async () => {
      const { preferences } = model.get();
      if (!preferences) return;
      const next = preferences.updateChannel === 'beta' ? 'stable' : 'beta';
      model.set({ notSaved: false });
      try {
        const reply = await invoke(COMMANDS.updatePreferences, { preferences: { ...preferences, updateChannel: next } });
        if (!isPlainRecord(reply) || reply.ok !== true) {
          model.set({ notSaved: true });
          return;
        }
        model.set({ preferences: { ...preferences, updateChannel: next } });
        if (next === 'beta' && model.isAttached()) onChannelEnabled?.();
      } catch {
        model.set({ notSaved: true });
      }
    }),
  };
}
