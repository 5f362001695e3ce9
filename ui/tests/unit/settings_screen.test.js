import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  coreUpdateRowState, createDiagnosticsModel, createSettingsModel, desktopUpdateRowState, diagnosticsSummaryText,
  feedbackFor, formatLastChecked, permissionText, updateCheckSummary,
} from '../../src/screens/settings_logic.js';
import { after } from './fixtures.js';

afterEach(() => vi.useRealTimers());

const NOW = Date.parse('2026-06-01T09:00:00Z');
const ago = (seconds) => new Date(NOW - seconds * 1000).toISOString();

const desktop = (overrides = {}) => ({ phase: 'idle', currentVersion: '3.0.96', latestVersion: null, checkedAt: null, message: '', dismissed: false, percent: null, ...overrides });
const core = (overrides = {}) => ({ status: 'idle', message: '', currentVersion: '3.0.9', latestVersion: null, lastCheckedAt: null, lastUpdatedAt: null, ...overrides });
const observation = {
  contractVersion: 'tavik-desktop-bootstrap.v1', sampleAgeSeconds: 12, liveStatusSupported: true, runtimeState: 'ready',
  protectionState: 'protected', cloudState: 'connected', receivedEvidence: 'reported', appliedEvidence: 'unknown',
};
const overview = (overrides = {}) => ({
  appVersion: '3.0.96', desktopChannel: 'stable', coreVersion: '3.0.9', coreKind: 'managed', coreChannel: 'stable',
  coreChannelFollowsPreference: true, platform: 'linux', architecture: 'x86_64', lastSupportCode: 'core_timeout',
  preferences: { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'stable' },
  coreUpdate: core(), policyObservation: null, notificationPermission: 'granted', desktopUpdate: desktop(),
  ...overrides,
});

describe('update rows', () => {
  it.each([
    [desktop({ phase: 'checking' }), 'busy', 'Checking…', false],
    [desktop({ phase: 'installing', percent: 40 }), 'busy', 'Installing the update…', false],
    [desktop({ phase: 'ready', latestVersion: '3.1.0' }), 'action', 'Update ready — restart to finish', true],
    [desktop({ phase: 'ready' }), 'action', 'Update ready — restart to finish', false],
    [desktop({ phase: 'failed', checkedAt: ago(5) }), 'error', 'The last check did not finish. Try again.', false],
    [desktop({ phase: 'failed', checkedAt: ago(5), message: 'The update server could not be reached.' }), 'error',
      'The last check did not finish. Try again.', false, 'The update server could not be reached.'],
    [desktop({ checkedAt: ago(5) }), 'ok', "You're on the latest version", false],
    [desktop({ message: 'Updates are off in this build.' }), 'unknown', 'Updates are off in this build.', false],
    [desktop(), 'unknown', 'Not checked yet', false],
  ])('Desktop %j', (status, tone, label, notes, note) => {
    const state = desktopUpdateRowState(status);
    expect(state).toMatchObject({ tone, label, showReleaseNotes: notes });
    // A row that did not finish says why, in the status's words.
    expect(state.note).toBe(note);
  });

  it.each([
    ['managed elsewhere', core({ status: 'managed_externally', latestVersion: '9.9.9' }), '3.0.9', 'unknown', 'Updated outside this app', false],
    ['packaged', core({ status: 'packaged', message: 'Tavik CLI ships with Desktop.' }), '3.0.9', 'unknown', 'Updates with Desktop', true, 'Open download page'],
    ['publishing', core({ status: 'publishing' }), '3.0.9', 'busy', 'A newer Tavik CLI is still publishing', false],
    ['checking', core({ status: 'checking' }), '3.0.9', 'busy', 'Checking…', false],
    ['failed', core({ status: 'failed', latestVersion: '3.1.0' }), '3.0.9', 'error', 'The last update did not finish. Try again.', false],
    ['failed, with the reason', core({ status: 'failed', message: 'The Core release service could not be reached.' }), '3.0.9', 'error',
      'The last update did not finish. Try again.', false, undefined, 'The Core release service could not be reached.'],
    ['a newer release', core({ latestVersion: '3.1.0' }), '3.0.9', 'action', 'Update ready', true],
    ['the status ahead of the overview', core({ currentVersion: '3.0.8', latestVersion: '3.0.9' }), '3.0.9', 'ok', "You're on the latest version", false],
    ['no Core version, status behind', core({ currentVersion: '3.0.8', latestVersion: '3.0.9' }), null, 'action', 'Update ready', true],
    ['found the newest by a check', core({ status: 'current', latestVersion: '3.0.9', lastCheckedAt: ago(60) }), '3.0.9', 'ok',
      "You're on the latest version", false],
    ['updated to the newest', core({ status: 'updated', latestVersion: '3.0.9' }), '3.0.9', 'ok', "You're on the latest version", false],
    // A time kept from an earlier run, or the status the start chose, says nothing of the result.
    ['checked in an earlier run', core({ lastCheckedAt: ago(120) }), '3.0.9', 'unknown', 'Not checked since QEN Tavik started', false],
    ['current as the start chose it', core({ status: 'current', message: 'QEN Tavik is ready.', lastCheckedAt: ago(120) }), '3.0.9',
      'unknown', 'Not checked since QEN Tavik started', false],
    ['updated with no version found', core({ status: 'updated' }), '3.0.9', 'unknown', 'Not checked since QEN Tavik started', false],
    ['never checked', core(), '3.0.9', 'unknown', 'Not checked yet', false],
  ])('Tavik CLI %s', (_, status, coreVersion, tone, label, notes, releaseLabel, note) => {
    const state = coreUpdateRowState(status, coreVersion);
    expect(state).toMatchObject({ tone, label, showReleaseNotes: notes });
    expect(state.releaseLabel).toBe(releaseLabel);
    expect(state.note).toBe(note);
  });

  it.each([
    [null, 'Never'],
    ['', 'Never'],
    ['yesterday-ish', 'Unknown'],
    [ago(0), 'now'],
    [ago(20), '20 seconds ago'],
    [ago(300), '5 minutes ago'],
    [ago(89), '1 minute ago'],
    [ago(3 * 3600), '3 hours ago'],
    [ago(86_400), 'yesterday'],
    [ago(3 * 86_400), '3 days ago'],
    [ago(14 * 86_400), '2 weeks ago'],
    [ago(60 * 86_400), '2 months ago'],
    [ago(400 * 86_400), 'last year'],
    [new Date(NOW + 120_000).toISOString(), 'in 2 minutes'],
  ])('last checked %s reads %s', (timestamp, text) => expect(formatLastChecked(timestamp, NOW, 'en')).toBe(text));
});

describe('the update check summary', () => {
  it.each([
    // Each unfinished check is named; its row says why.
    ['the Core check rejected, Desktop ready', desktop({ phase: 'ready' }), null, '3.0.9', 'The Tavik CLI update check did not finish. Try again.'],
    ['the Core check failed', desktop(), core({ status: 'failed' }), '3.0.9', 'The Tavik CLI update check did not finish. Try again.'],
    ['the Desktop check rejected', null, core(), '3.0.9', 'The Desktop app update check did not finish. Try again.'],
    ['the Desktop check failed', desktop({ phase: 'failed' }), core({ latestVersion: '3.1.0' }), '3.0.9', 'The Desktop app update check did not finish. Try again.'],
    ['both failed', desktop({ phase: 'failed' }), core({ status: 'failed' }), '3.0.9',
      'The Desktop app and Tavik CLI update checks did not finish. Try again.'],
    ['a Tavik CLI this app does not check', desktop(), core({ status: 'managed_externally' }), '3.0.9',
      'The Desktop app is up to date. Your Tavik CLI is updated outside this app.'],
    ['a Desktop update ready', desktop({ phase: 'ready' }), core(), '3.0.9', 'An update is ready.'],
    ['a newer Core', desktop(), core({ latestVersion: '3.1.0' }), '3.0.9', 'An update is ready.'],
    ['a newer Core by the status alone', desktop(), core({ currentVersion: '3.0.8', latestVersion: '3.0.9' }), null, 'An update is ready.'],
    ['still checking', desktop({ phase: 'checking' }), core(), '3.0.9', 'Still checking. Results update in a moment.'],
    ['publishing', desktop(), core({ status: 'publishing' }), '3.0.9', 'A newer Tavik CLI is still publishing. Try again in a minute.'],
    ['packaged', desktop(), core({ status: 'packaged' }), '3.0.9', 'Tavik CLI ships with Desktop. Download a newer Desktop installer.'],
    ['nothing new', desktop(), core({ latestVersion: '3.0.9' }), '3.0.9', "You're up to date."],
  ])('%s', (_, d, c, version, text) => expect(updateCheckSummary(d, c, version)).toBe(text));

  it.each([
    ['granted', 'OS permission: allowed.'], ['denied', 'OS permission: blocked.'], ['not_requested', 'OS permission: not requested.'],
    ['unavailable', 'OS notification support is unavailable'], ['unknown', 'OS permission is unknown.'], [undefined, 'OS permission is unknown.'],
    ['toString', 'OS permission is unknown.'],
  ])('permission %s', (permission, start) => expect(permissionText(permission).startsWith(start)).toBe(true));
});

describe('the diagnostics summary', () => {
  it('lists the facts, then the observation', () => {
    const text = diagnosticsSummaryText(overview({
      policyObservation: observation,
      desktopUpdate: desktop({ latestVersion: '3.1.0', checkedAt: '2026-06-01T08:00:00Z' }),
      coreUpdate: core({ latestVersion: '3.1.0' }),
    }));
    expect(text).toBe([
      'QEN Tavik Desktop diagnostics', 'App version: 3.0.96', 'App channel: Recommended', 'Tavik CLI version: 3.0.9',
      'Tavik CLI kind: Managed by this app', 'Tavik CLI channel: Stable', 'Platform: linux x86_64',
      'Latest known app version: 3.1.0', 'Latest known Tavik CLI version: 3.1.0', 'Last app update check: 2026-06-01T08:00:00Z',
      'Last Tavik CLI update check: Not available', 'Support code: core_timeout',
      'Core observation contract: tavik-desktop-bootstrap.v1', 'Core observation age: 12 seconds', 'Live status contract: supported',
      'Runtime state in sample: ready', 'Local protection in sample: protected', 'Cloud state in sample: connected',
      'Received policy evidence in sample: reported', 'Applied policy evidence in sample: unknown',
    ].join('\n'));
  });

  it.each([
    ['no support code', overview({ lastSupportCode: null }), 'Support code: Not available'],
    // The app's channel by the drop-down's names, the Tavik CLI's by its own.
    ['the early-access channel', overview({ desktopChannel: 'beta', coreChannel: 'alpha' }), 'App channel: Early access\nTavik CLI version'],
    ['an unknown app channel', overview({ desktopChannel: 'nightly' }), 'App channel: Unknown\n'],
    ['no Core', overview({ coreVersion: null, coreKind: 'unresolved', coreChannel: 'alpha' }), 'Tavik CLI version: Not available\nTavik CLI kind: Not detected yet\nTavik CLI channel: Beta'],
    ['no observation', overview(), 'Core observation: unavailable'],
    ['an unreadable observation', overview({ policyObservation: { ...observation, runtimeState: 'checking' } }), 'Core observation: unavailable'],
    ['an observation of unknown age', overview({ policyObservation: { ...observation, sampleAgeSeconds: null, liveStatusSupported: false } }),
      'Core observation age: unknown\nLive status contract: startup sample only'],
  ])('%s', (_, value, part) => {
    const text = diagnosticsSummaryText(value);
    expect(text).toContain(part);
    expect(text.endsWith('\n')).toBe(false);
  });
});

// A bridge stand-in: each command answers from `replies` (a value, a function, or a rejection).
function fakeInvoke(replies) {
  const calls = [];
  const invoke = (name, args) => {
    calls.push({ name, args });
    const reply = replies[name];
    if (typeof reply === 'function') return reply(args);
    if (reply instanceof Error) return Promise.reject(reply.message);
    return Promise.resolve(reply);
  };
  return { invoke, calls, named: (name) => calls.filter((c) => c.name === name) };
}

describe('the settings screen actions', () => {
  const setup = (replies = {}, readOverview = () => Promise.resolve(overview())) => {
    const bridge = fakeInvoke(replies);
    const settings = createSettingsModel({ invoke: bridge.invoke, readOverview });
    return { settings, ...bridge };
  };

  it.each([
    ['refused with a message', { ok: false, message: 'Autostart could not be written.' }, true, 'Autostart could not be written.'],
    ['refused without a message', { ok: false, message: '' }, true, 'That setting was not saved. Try again.'],
    ['rejected', new Error('boom'), true, 'That setting was not saved. Try again.'],
    ['not a reply', 'done', true, 'That setting was not saved. Try again.'],
    ['saved with a message', { ok: true, message: 'Preferences saved.' }, false, 'Preferences saved.'],
    ['saved', { ok: true, message: '' }, false, 'Saved.'],
  ])('a switch change %s', async (_, reply, undone, feedback) => {
    let reads = 0;
    const { settings, named } = setup({ desktop_update_preferences: reply }, () => {
      reads += 1;
      return Promise.resolve(overview({ preferences: { ...overview().preferences, hideOnClose: reads > 1 ? false : true } }));
    });
    await settings.read();
    const pending = settings.changeSwitch('hideOnClose', false);
    expect(settings.model.get()).toMatchObject({ saving: true, overview: { preferences: { hideOnClose: false } } });
    await pending;
    await Promise.resolve();
    expect(named('desktop_update_preferences')[0].args).toEqual({
      preferences: { launchAtLogin: false, notifications: true, hideOnClose: false, updateChannel: 'stable' },
    });
    expect(settings.model.get()).toMatchObject({
      saving: false, preferenceFeedback: { control: 'hideOnClose', text: feedback }, overview: { preferences: { hideOnClose: undone } },
    });
    expect(feedbackFor(settings.model.get().preferenceFeedback, 'hideOnClose')).toBe(feedback);
    expect(feedbackFor(settings.model.get().preferenceFeedback, 'notifications')).toBe('');
    expect(settings.model.get().feedback).toBe('');
    expect(reads).toBe(undone ? 1 : 2);
  });

  it('answers a save by its own control and leaves the update check its line', async () => {
    const { settings } = setup({
      desktop_update_preferences: { ok: true, message: 'Desktop preferences saved locally.' },
      desktop_check_self_update: desktop({ checkedAt: ago(1) }),
      desktop_discover_core_update: core({ status: 'current' }),
    });
    await settings.read();
    await settings.checkForUpdates();
    await settings.changeChannel('beta');
    expect(settings.model.get().feedback).toBe("You're up to date.");
    expect(feedbackFor(settings.model.get().preferenceFeedback, 'updateChannel')).toBe('Desktop preferences saved locally.');
    await settings.changeSwitch('launchAtLogin', true);
    expect(feedbackFor(settings.model.get().preferenceFeedback, 'updateChannel')).toBe('');
    expect(feedbackFor(settings.model.get().preferenceFeedback, 'launchAtLogin')).toBe('Desktop preferences saved locally.');
  });

  it.each([['beta', 1], ['stable', 1], ['nightly', 0], [undefined, 0]])('the drop-down value %s saves %i time(s)', async (value, saves) => {
    const { settings, named } = setup({ desktop_update_preferences: { ok: true, message: '' } });
    await settings.read();
    await settings.changeChannel(value);
    expect(named('desktop_update_preferences')).toHaveLength(saves);
    if (saves) expect(named('desktop_update_preferences')[0].args.preferences.updateChannel).toBe(value);
  });

  it('saves nothing before the overview is read, and nothing twice at once', async () => {
    const { settings, named } = setup({ desktop_update_preferences: () => after(100, { ok: true, message: '' }) });
    await settings.changeSwitch('notifications', false);
    expect(named('desktop_update_preferences')).toHaveLength(0);
    vi.useFakeTimers();
    await settings.read();
    const first = settings.changeSwitch('notifications', false);
    await settings.changeSwitch('launchAtLogin', true);
    await vi.advanceTimersByTimeAsync(100);
    await first;
    expect(named('desktop_update_preferences')).toHaveLength(1);
  });

  it('summarises the check only once both checks have settled', async () => {
    vi.useFakeTimers();
    const { settings, named } = setup({
      desktop_check_self_update: () => after(100, desktop({ phase: 'ready', latestVersion: '3.1.0' })),
      desktop_discover_core_update: () => after(400, core()),
    });
    await settings.read();
    const pending = settings.checkForUpdates();
    settings.checkForUpdates();
    expect(settings.model.get()).toMatchObject({ checking: true, feedback: 'Checking for updates…' });
    await vi.advanceTimersByTimeAsync(200);
    expect(settings.model.get()).toMatchObject({ checking: true, feedback: 'Checking for updates…' });
    await vi.advanceTimersByTimeAsync(200);
    await pending;
    expect(settings.model.get()).toMatchObject({ checking: false, feedback: 'An update is ready.' });
    expect(named('desktop_check_self_update')).toHaveLength(1);
  });

  it('reports a rejected Core check as unfinished, and a failed re-read as unreadable settings', async () => {
    let reads = 0;
    const { settings } = setup({
      desktop_check_self_update: desktop({ phase: 'ready' }),
      desktop_discover_core_update: new Error('Core busy'),
    }, () => (++reads > 1 ? Promise.reject(new Error('gone')) : Promise.resolve(overview())));
    await settings.read();
    await settings.checkForUpdates();
    expect(settings.model.get()).toMatchObject({ feedback: 'The Tavik CLI update check did not finish. Try again.', readFailed: true });
  });

  it('keeps the answer of the newest read only', async () => {
    vi.useFakeTimers();
    const answers = [after(300, overview({ appVersion: 'old' })), after(100, overview({ appVersion: 'new' }))];
    const { settings } = setup({}, () => answers.shift());
    const first = settings.read();
    const second = settings.read();
    await vi.advanceTimersByTimeAsync(300);
    await Promise.all([first, second]);
    expect(settings.model.get().overview.appVersion).toBe('new');
  });

  it.each([
    ['restartToFinish', 'desktop_apply_self_update', 'The restart did not start. Try again.'],
    ['installCoreUpdate', 'desktop_begin_visible_core_update', 'The Core update did not start. Try again.'],
    ['showLogsFolder', 'desktop_reveal_diagnostic_log', 'The logs folder did not open.'],
    ['openDesktopReleaseNotes', 'desktop_open_desktop_release_notes', 'The Desktop download page could not be opened. Check your default browser and try again.'],
    ['openCoreReleaseNotes', 'desktop_open_core_release_notes', ''],
    ['reportIssue', 'desktop_open_issue_page', ''],
  ])('%s rejected shows %j', async (action, command, feedback) => {
    const { settings, named } = setup({ [command]: new Error('The operating system said no.') });
    await settings.read();
    await settings[action]();
    expect(named(command)).toHaveLength(1);
    expect(settings.model.get().feedback).toBe(feedback);
  });

  it('shows the friendly text of a known browser refusal for the download page', async () => {
    const { settings } = setup({ desktop_open_desktop_release_notes: () => Promise.reject('The operating system could not start the default browser.') });
    await settings.openDesktopReleaseNotes();
    expect(settings.model.get().feedback).toBe('Your browser could not be opened. Check your default browser in system settings, then try again.');
  });

  it('lands nothing once the screen has gone', async () => {
    vi.useFakeTimers();
    const { settings } = setup({}, () => after(100, overview()));
    const pending = settings.read();
    settings.model.detach();
    await vi.advanceTimersByTimeAsync(100);
    await pending;
    expect(settings.model.get().overview).toBeNull();
  });
});

describe('the diagnostics screen actions', () => {
  const setup = (replies = {}, extra = {}) => {
    const bridge = fakeInvoke(replies);
    const diagnostics = createDiagnosticsModel({ invoke: bridge.invoke, readOverview: () => Promise.resolve(overview()), ...extra });
    return { diagnostics, ...bridge };
  };

  it.each([
    ['passed', { ok: true, message: 'Privacy-safe local diagnostics completed.' }, { ok: true, message: 'Privacy-safe local diagnostics completed.' }],
    ['failed', { ok: false, message: 'Core did not return a valid diagnostic result.' }, { ok: false, message: 'Core did not return a valid diagnostic result.' }],
    ['rejected', new Error('task died'), { ok: false, message: 'The checks did not finish. Try again in a moment.' }],
    ['unreadable', 'done', { ok: false, message: 'The checks did not finish. Try again in a moment.' }],
  ])('checks %s', async (_, reply, result) => {
    vi.useFakeTimers();
    const { diagnostics, named } = setup({ desktop_run_diagnostics: () => after(50, reply).then((r) => (r instanceof Error ? Promise.reject(r.message) : r)) });
    const pending = diagnostics.runChecks();
    diagnostics.runChecks();
    expect(diagnostics.model.get()).toMatchObject({ running: true, result: null });
    await vi.advanceTimersByTimeAsync(50);
    await pending;
    expect(diagnostics.model.get()).toMatchObject({ running: false, result });
    expect(named('desktop_run_diagnostics')).toHaveLength(1);
  });

  it('compares the Core status with its own current version', async () => {
    const { diagnostics } = setup({
      desktop_check_self_update: desktop(),
      desktop_discover_core_update: core({ currentVersion: '3.0.8', latestVersion: '3.0.9' }),
    });
    await diagnostics.checkForUpdates();
    expect(diagnostics.model.get().feedback).toBe('An update is ready.');
  });

  it.each([
    ['copied', () => Promise.resolve(), 'Summary copied. It only contains version and platform facts.'],
    ['refused', () => Promise.reject(new Error('denied')), 'Copying did not work. Try again.'],
    ['unavailable', () => {
      throw new TypeError('no clipboard');
    }, 'Copying did not work. Try again.'],
  ])('the summary %s', async (_, writeClipboard, feedback) => {
    const written = [];
    const { diagnostics } = setup({}, { writeClipboard: (text) => {
      written.push(text);
      return writeClipboard();
    } });
    await diagnostics.copySummary();
    expect(written).toHaveLength(0);
    await diagnostics.read();
    await diagnostics.copySummary();
    expect(written[0]).toContain('Support code: core_timeout');
    expect(diagnostics.model.get().feedback).toBe(feedback);
  });

  it('ignores a failed read', async () => {
    const diagnostics = createDiagnosticsModel({ readOverview: () => Promise.reject(new Error('no')) });
    await diagnostics.read();
    expect(diagnostics.model.get().overview).toBeNull();
  });
});
