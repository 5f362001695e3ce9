// Browser tests of the built interface in Debian's Chromium: the page is served on 127.0.0.1 under
// the window's content-security policy, a test bridge plays the native side, and the page clock
// is driven by the test so the long start-up deadlines pass at once. Screenshots go to
// tests/artifacts/ui/ and are checked to be non-blank. Ends with "N passed, N failed".
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { fallbackSnapshot } from '../../src/records.js';
import { startServer } from './server.mjs';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));
const DIST = here('../../dist/');
const ARTIFACTS = here('../../../tests/artifacts/ui/');
const BRIDGE_SOURCE = readFileSync(here('./test_bridge.js'), 'utf8');
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];
const WAIT_MS = 5_000;

const GOOD_URL = 'http://127.0.0.1:9/?desktop_embed=1#tavik-token=tvs1.browser-test';
const snap = (overrides = {}) => ({ ...fallbackSnapshot, status: 'ready', coreVersion: '3.2.0', message: 'QEN Tavik is running.', ...overrides });
const value = (v) => ({ value: v });
const PENDING = { pending: true };
const OK = value({ ok: true, message: '' });

const CHECKING = snap({ status: 'checking', message: 'Starting the local daemon.' });
const READY_NO_URL = snap({ message: 'The Core is running without a dashboard session.' });
const READY_URL = snap({ dashboardSessionUrl: GOOD_URL });

// The native side's answers when a test does not say otherwise.
const baseReplies = () => ({
  desktop_get_shell_view: value('startup'),
  desktop_get_update_session: value({ phase: 'idle', channel: 'stable', proofMethod: null, percent: 0, title: '', detail: '',
    currentVersion: null, latestVersion: null, product: 'cli', action: null, error: null }),
  desktop_get_self_update: value({ phase: 'idle', currentVersion: '3.0.96', message: '', latestVersion: null, checkedAt: null, dismissed: false, percent: null }),
  desktop_get_snapshot: value(READY_URL),
  desktop_repair_core_runtime: PENDING,
  desktop_navigate_to_dashboard: OK,
  desktop_record_startup_outcome: OK,
  desktop_set_shell_view: value(null),
  desktop_reveal_diagnostic_log: value({ ok: true, message: 'The local log is shown in your file manager.' }),
  desktop_open_dashboard: value({ ok: false, message: 'Your browser could not be opened.' }),
});

const cases = [];
const test = (name, body) => cases.push({ name, body });

class Failure extends Error {}
const check = (condition, message) => {
  if (!condition) throw new Failure(message);
};

let browser;
let origin;

// Opens the interface with a scenario; `replies` override the base replies.
// `blocked`: paths under the origin whose requests fail, as a file that cannot be loaded would.
async function open({ replies = {}, listenFails = false, width = 1180, height = 790, dark = false, forcedColors = 'none', blocked = [] } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: dark ? 'dark' : 'light', reducedMotion: 'reduce', forcedColors });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.clock.install({ time: new Date('2026-06-01T09:00:00Z') });
  const scenario = { replies: { ...baseReplies(), ...replies }, listenFails };
  await page.addInitScript({ content: `${BRIDGE_SOURCE}(${JSON.stringify(scenario)});` });
  for (const path of blocked) await page.route(`${origin}${path}`, (route) => route.abort());
  await page.goto(`${origin}/index.html`);
  return { page, context, errors };
}

const bodyText = (page) => page.evaluate(() => document.body.innerText);

async function expectTexts(page, texts) {
  for (const text of texts) {
    try {
      await page.getByText(text, { exact: false }).first().waitFor({ state: 'visible', timeout: WAIT_MS });
    } catch {
      throw new Failure(`expected to see "${text}"; the page shows:\n${await bodyText(page)}`);
    }
  }
}

async function expectNoText(page, text) {
  check(!(await bodyText(page)).includes(text), `did not expect "${text}"`);
}

// Advances the page clock in steps so promise chains between timers get to run.
async function advance(page, ms, step = 1_000) {
  for (let done = 0; done < ms; done += step) await page.clock.runFor(Math.min(step, ms - done));
}

const calls = (page, name) => page.evaluate((n) => window.__testNative.calls(n).map((c) => c.args), name);

// Saves a screenshot and checks that it shows more than a flat background.
async function screenshot(page, name) {
  const path = join(ARTIFACTS, `${name}.png`);
  const png = await page.screenshot({ path, fullPage: true });
  const stats = await imageStats(png);
  check(stats.colours >= 16 && stats.inked > 0.01, `${name}.png looks blank (${JSON.stringify(stats)})`);
  return stats;
}

async function imageStats(png) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (data) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = Math.ceil(image.width / 4);
      canvas.height = Math.ceil(image.height / 4);
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0, canvas.width, canvas.height);
      const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
      const colours = new Set();
      const background = pixels.slice(0, 3).join();
      let inked = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        const key = `${pixels[i]},${pixels[i + 1]},${pixels[i + 2]}`;
        colours.add(key);
        const [r, g, b] = background.split(',').map(Number);
        if (Math.abs(pixels[i] - r) + Math.abs(pixels[i + 1] - g) + Math.abs(pixels[i + 2] - b) > 60) inked += 1;
      }
      return { colours: colours.size, inked: inked / (pixels.length / 4) };
    }, png.toString('base64'));
  } finally {
    await page.close();
  }
}

async function expectCleanPage({ page, errors }) {
  const violations = await page.evaluate(() => window.__testNative.violations);
  check(violations.length === 0, `content-security policy violations: ${violations.join('; ')}`);
  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
}

// --- start-up steps -------------------------------------------------------------------------

const STEPS = [
  {
    name: 'checking',
    replies: { desktop_get_snapshot: value(CHECKING) },
    texts: ['Starting QEN Tavik', 'Starting the local daemon.', 'Getting ready', '12%', 'Setup never needs a password or code.'],
  },
  {
    name: 'repairing',
    replies: { desktop_get_snapshot: value(READY_NO_URL) },
    texts: ['Using the built-in copy', 'Everything needed is already on this computer.', '48%'],
  },
  {
    name: 'verifying',
    replies: { desktop_get_snapshot: [value(READY_NO_URL), PENDING], desktop_repair_core_runtime: OK },
    texts: ['Almost ready', 'Making sure your dashboard can open in this window.', '82%'],
  },
  {
    name: 'opening',
    replies: { desktop_navigate_to_dashboard: PENDING },
    texts: ['Opening QEN Tavik', 'Opening your dashboard', '92%'],
  },
];

for (const step of STEPS) {
  test(`start-up step ${step.name}`, async () => {
    const opened = await open({ replies: step.replies });
    await advance(opened.page, 1_000, 250);
    await expectTexts(opened.page, step.texts);
    await expectNoText(opened.page, 'Open QEN Tavik');
    const bar = await opened.page.getByRole('progressbar').getAttribute('aria-valuenow');
    check(step.texts.includes(`${bar}%`), `progress bar at ${bar}`);
    await screenshot(opened.page, `startup-${step.name}-light`);
    await expectCleanPage(opened);
    await opened.context.close();
  });
}

test('start-up settles after navigating and offers the manual open and both prompts', async () => {
  const opened = await open({
    replies: {
      desktop_get_snapshot: value(snap({ dashboardSessionUrl: GOOD_URL, coreUpdate: { ...fallbackSnapshot.coreUpdate, status: 'available', currentVersion: '3.2.0', latestVersion: '3.3.0' } })),
      desktop_get_self_update: value({ phase: 'ready', currentVersion: '3.0.96', message: '', latestVersion: '3.1.0', checkedAt: null, dismissed: false, percent: null }),
    },
  });
  await advance(opened.page, 14_000);
  await expectTexts(opened.page, ['Open QEN Tavik', '100%', 'A new version of QEN Tavik is ready.', 'Update ready',
    'Version 3.1.0 is ready to install.']);
  const navigations = await calls(opened.page, 'desktop_navigate_to_dashboard');
  check(navigations.length === 13, `1 navigation and 12 reassertions, saw ${navigations.length}`);
  check(navigations.every((a) => a.url === GOOD_URL), 'navigated to the session URL');
  await screenshot(opened.page, 'startup-settled-light');
  await opened.page.getByRole('button', { name: 'Not now' }).click();
  await expectNoText(opened.page, 'A new version of QEN Tavik is ready.');
  await expectCleanPage(opened);
  await opened.context.close();
});

// --- recovery reasons -----------------------------------------------------------------------

const REASONS = [
  {
    reason: 'timed-out',
    replies: { desktop_get_snapshot: value(CHECKING) },
    runMs: 152_000,
    texts: ['QEN Tavik took too long to start. Nothing was sent over the internet.', 'checking'],
  },
  {
    reason: 'invalid-session',
    replies: { desktop_get_snapshot: value(snap({ dashboardSessionUrl: 'http://localhost:4000/?desktop_embed=1#tavik-token=tvs1.x' })) },
    runMs: 1_000,
    texts: ['QEN Tavik could not open the dashboard in this window. Nothing was sent over the internet.'],
  },
  {
    reason: 'navigation-failed',
    replies: { desktop_navigate_to_dashboard: value({ ok: false, message: 'An update is in progress. The dashboard opens when it finishes.' }) },
    runMs: 1_000,
    texts: ['An update is in progress. The dashboard opens when it finishes.'],
  },
  {
    reason: 'repair-failed',
    replies: { desktop_get_snapshot: value(READY_NO_URL), desktop_repair_core_runtime: value({ ok: false, message: '' }) },
    runMs: 1_000,
    texts: ['QEN Tavik could not finish setup on this computer.'],
  },
  {
    reason: 'missing-session',
    replies: { desktop_get_snapshot: value(snap({ status: 'setup_required', coreVersion: null, message: 'Setup is needed.' })), desktop_repair_core_runtime: OK },
    runMs: 1_000,
    texts: ['Setup is needed.', 'setup required', 'Not available'],
  },
];

for (const { reason, replies, runMs, texts } of REASONS) {
  for (const dark of [false, true]) {
    test(`recovery ${reason} (${dark ? 'dark' : 'light'})`, async () => {
      const opened = await open({ replies, dark });
      await advance(opened.page, runMs);
      await expectTexts(opened.page, ['QEN Tavik could not finish starting', 'Support code', reason, ...texts,
        'Still trying in the background.', 'Try again', 'Show local log', 'Open dashboard in browser']);
      const recorded = await calls(opened.page, 'desktop_record_startup_outcome');
      check(recorded.length === 1 && recorded[0].reason === reason, `recorded ${JSON.stringify(recorded)}`);
      check(Number.isInteger(recorded[0].elapsedMs) && recorded[0].elapsedMs <= 120_000, `elapsed ${recorded[0].elapsedMs}`);
      if (dark) {
        const look = await opened.page.evaluate(() => ({
          logo: getComputedStyle(document.querySelector('.onboarding-brand img')).content,
          canvas: getComputedStyle(document.documentElement).backgroundColor,
        }));
        check(look.logo.includes('qen-logo-whole.png') && !look.logo.includes('dark'), `dark logo ${look.logo}`);
        check(look.canvas === 'rgb(23, 24, 37)', `dark canvas ${look.canvas}`);
      }
      await screenshot(opened.page, `recovery-${reason}-${dark ? 'dark' : 'light'}`);
      await expectCleanPage(opened);
      await opened.context.close();
    });
  }
}

test('recovery in a 620-pixel window: one column, Try again on top, nothing overflows', async () => {
  const opened = await open({ replies: REASONS[3].replies, width: 620, height: 900 });
  await advance(opened.page, 1_000);
  await expectTexts(opened.page, ['repair-failed']);
  const layout = await opened.page.evaluate(() => {
    const box = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.includes(text)).getBoundingClientRect();
    return { retry: box('Try again').top, log: box('Show local log').top, width: document.documentElement.scrollWidth };
  });
  check(layout.retry < layout.log, `Try again at ${layout.retry}, Show local log at ${layout.log}`);
  check(layout.width <= 620, `page is ${layout.width} wide`);
  await screenshot(opened.page, 'recovery-narrow-620');
  await opened.context.close();
});

// Laptop screens, at the size of the page the window really gets (the screen less its panel and
// the window's frame), and a window narrowed on such a screen: the buttons are in view as the
// screen comes up, the answer of "Open dashboard in browser" shows in view where the pressed
// button is, without scrolling, and neither that answer nor the half-minute retry lock moves a
// button under the pointer.
const LAPTOP_PAGES = [
  { width: 1280, height: 624, what: 'a 1280x720 screen with a panel' },
  { width: 1024, height: 672, what: 'a 1024x768 screen with a panel' },
  { width: 900, height: 624, what: 'a window narrowed on a 1280x720 screen' },
  { width: 1280, height: 720, what: 'a 1280x720 screen, full page' },
  { width: 1280, height: 800, what: 'a 1280x800 screen, full page' },
];
for (const { width, height, what } of LAPTOP_PAGES) {
  test(`recovery on ${what} (${width}x${height}): the buttons and a button's answer in view, buttons stay put`, async () => {
    const opened = await open({ replies: REASONS[3].replies, width, height });
    const { page } = opened;
    await advance(page, 1_000);
    await expectTexts(page, ['repair-failed']);
    const boxOf = (name) => page.getByRole('button', { name }).evaluate((b) => {
      const r = b.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    });
    // Where a button sits on the page, whatever the scroll position.
    const placeOf = (name) => page.getByRole('button', { name }).evaluate((b) => {
      const r = b.getBoundingClientRect();
      return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height];
    });
    const places = async () => ({ log: await placeOf('Show local log'), browser: await placeOf('Open dashboard in browser') });
    const inView = (box) => box.top >= 0 && box.bottom <= height;
    for (const name of ['Try again', 'Show local log', 'Open dashboard in browser']) {
      const box = await boxOf(name);
      check(inView(box), `${name} spans ${box.top}-${box.bottom} in a ${height}-pixel page`);
    }

    const before = await places();
    await page.getByRole('button', { name: 'Open dashboard in browser' }).click();
    await advance(page, 500, 250);
    await expectTexts(page, ['Your browser could not be opened.']);
    const answer = await page.getByRole('status').filter({ hasText: 'Your browser could not be opened.' })
      .evaluate((n) => { const r = n.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; });
    check(inView(answer), `the answer spans ${answer.top}-${answer.bottom} in a ${height}-pixel page`);
    const after = await places();
    check(JSON.stringify(after) === JSON.stringify(before), `the answer moved the buttons: ${JSON.stringify({ before, after })}`);
    await screenshot(page, `recovery-${width}x${height}-answer`);

    await page.getByRole('button', { name: 'Try again' }).click();
    await advance(page, 1_000);
    await expectTexts(page, ['A retry is running or just finished.']);
    const locked = await places();
    check(JSON.stringify(locked) === JSON.stringify(before), `the retry lock moved the buttons: ${JSON.stringify({ before, locked })}`);
    await screenshot(page, `recovery-${width}x${height}-retry-locked`);
    await expectCleanPage(opened);
    await opened.context.close();
  });
}

test('start-up in a 620-pixel dark window', async () => {
  const opened = await open({ replies: { desktop_get_snapshot: value(CHECKING) }, width: 620, height: 790, dark: true });
  await advance(opened.page, 1_000);
  await expectTexts(opened.page, ['Starting QEN Tavik', '12%']);
  const width = await opened.page.evaluate(() => document.documentElement.scrollWidth);
  check(width <= 620, `page is ${width} wide`);
  await screenshot(opened.page, 'startup-checking-dark-620');
  await opened.context.close();
});

test('recovery carries the installing Desktop update in its flow and shows action notices', async () => {
  const opened = await open({
    replies: {
      ...REASONS[3].replies,
      desktop_get_self_update: value({ phase: 'installing', currentVersion: '3.0.96', message: '', latestVersion: '3.1.0', checkedAt: null, dismissed: false, percent: 40 }),
    },
  });
  await advance(opened.page, 1_000);
  await expectTexts(opened.page, ['repair-failed', 'Installing the update', 'Installing… 40%']);
  const prompt = await opened.page.evaluate(() => ({
    disabled: [...document.querySelectorAll('.self-update-actions button')].map((b) => b.disabled),
    inFlow: document.querySelector('main > .self-update-notice') !== null,
    floating: document.querySelector('main').classList.contains('has-floating-notice'),
    bar: document.querySelector('.self-update-progress').getAttribute('aria-valuenow'),
  }));
  check(JSON.stringify(prompt) === JSON.stringify({ disabled: [true, true], inFlow: true, floating: true, bar: '40' }), JSON.stringify(prompt));
  await opened.page.getByRole('button', { name: 'Show local log' }).click();
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Complete', 'The local log is shown in your file manager.']);
  await screenshot(opened.page, 'recovery-installing-update-notice');
  await opened.page.getByRole('button', { name: 'Dismiss notification' }).click();
  await expectNoText(opened.page, 'The local log is shown');
  await expectCleanPage(opened);
  await opened.context.close();
});

// --- root behaviour -------------------------------------------------------------------------

test('Try again is locked for 30 s and a repeated failure is recorded again', async () => {
  const opened = await open({ replies: REASONS[4].replies });
  await advance(opened.page, 1_000);
  await opened.page.getByRole('button', { name: 'Try again' }).click();
  await advance(opened.page, 1_000);
  await expectTexts(opened.page, ['missing-session', 'A retry is running or just finished.']);
  await expectNoText(opened.page, 'Try again');
  await screenshot(opened.page, 'recovery-retry-locked');
  await advance(opened.page, 29_000, 500);
  await expectTexts(opened.page, ['Try again']);
  const recorded = await calls(opened.page, 'desktop_record_startup_outcome');
  check(recorded.length === 2, `recorded ${recorded.length} times`);
  await opened.context.close();
});

test('the recovery loop opens the dashboard once the navigation is accepted', async () => {
  const opened = await open({
    replies: { desktop_navigate_to_dashboard: [value({ ok: false, message: 'Not yet.' }), PENDING] },
  });
  await advance(opened.page, 1_000);
  await expectTexts(opened.page, ['navigation-failed']);
  await opened.page.evaluate(() => window.__testNative.setReply('desktop_navigate_to_dashboard', { value: { ok: true, message: '' } }));
  await advance(opened.page, 6_000);
  await expectTexts(opened.page, ['Setup never needs a password or code.']);
  await expectNoText(opened.page, 'could not finish starting');
  await opened.context.close();
});

test('a refused event subscription still lets start-up run', async () => {
  const opened = await open({ listenFails: true, replies: { desktop_get_snapshot: value(READY_NO_URL) } });
  await advance(opened.page, 1_000);
  await expectTexts(opened.page, ['Using the built-in copy', '48%']);
  await expectCleanPage(opened);
  await opened.context.close();
});

test('malformed pushes never break the window; a failed session takes it over', async () => {
  const opened = await open({ replies: { desktop_get_snapshot: value(CHECKING) } });
  await advance(opened.page, 1_000);
  await opened.page.evaluate(() => {
    const emit = window.__testNative.emit;
    for (const payload of [null, 'garbage', 42, [], undefined]) {
      emit('desktop-update-session', payload);
      emit('desktop-self-update', payload);
      emit('desktop-shell-view', payload);
    }
    window.__QEN_TAVIK_BRIDGE__.runCallback(2, 'not an event');
  });
  await advance(opened.page, 1_000);
  await expectTexts(opened.page, ['Starting QEN Tavik', 'Starting the local daemon.']);
  await opened.page.evaluate(() => window.__testNative.emit('desktop-update-session',
    { phase: 'failed', title: 'The update did not finish', detail: 'The previous version is back.', product: 'cli', currentVersion: '3.0.9' }));
  await expectTexts(opened.page, ["The update didn't finish", 'Your current Tavik CLI is still running.']);
  await expectNoText(opened.page, 'The update did not finish');
  await expectCleanPage(opened);
  await opened.context.close();
});

test('leaving for settings aborts the run; coming back starts afresh at 0:00', async () => {
  const opened = await open({ replies: { desktop_get_snapshot: value(CHECKING) } });
  await advance(opened.page, 20_000);
  await expectTexts(opened.page, ['0:20 elapsed']);
  await opened.page.getByRole('button', { name: 'Open settings' }).click();
  await expectTexts(opened.page, ['Settings']);
  const views = await calls(opened.page, 'desktop_set_shell_view');
  check(views.length === 1 && views[0].view === 'settings', `set view ${JSON.stringify(views)}`);
  const probesBefore = (await calls(opened.page, 'desktop_get_snapshot')).length;
  await advance(opened.page, 5_000);
  const probesAfter = (await calls(opened.page, 'desktop_get_snapshot')).length;
  check(probesAfter === probesBefore, `probing went on in settings: ${probesBefore} -> ${probesAfter}`);
  await opened.page.evaluate(() => window.__testNative.emit('desktop-shell-view', 'startup'));
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['0:00 elapsed', 'Starting QEN Tavik']);
  await opened.context.close();
});

// --- update session screen ------------------------------------------------------------------

const idleSession = baseReplies().desktop_get_update_session.value;
const sessionOf = (overrides) => ({ ...idleSession, channel: 'stable', currentVersion: '3.0.9', ...overrides });
const PREPARING = sessionOf({ phase: 'preparing', percent: 6, title: 'Updating Tavik CLI', detail: 'Getting the update ready and checking whether it needs your approval.' });
const AWAITING = (method) => sessionOf({
  phase: 'awaiting_proof', percent: 12, proofMethod: method, title: 'Tavik CLI needs your OK to update',
  detail: method === 'totp' ? 'You turned on authenticator approval for updates, so QEN Tavik asks for a code from your authenticator app.'
    : 'You turned on update approvals, so QEN Tavik asks for your approval password before it changes anything.',
});
const UPDATING = (percent, proofMethod = null) => sessionOf({ phase: 'updating', percent, proofMethod, title: 'Updating Tavik CLI', detail: 'Reconnecting your apps with this approval, then starting the new version.' });
const SUCCEEDED = sessionOf({ phase: 'succeeded', percent: 100, title: 'Tavik CLI is up to date', detail: 'Tavik CLI 3.1.0 is running.', latestVersion: '3.1.0' });
const FAILED = sessionOf({ phase: 'failed', percent: 37, title: 'Your current version is still running', detail: 'The update did not finish. Your current Tavik CLI stayed active.', error: 'The release could not be verified.' });
const emitSession = (page, payload) => page.evaluate((p) => window.__testNative.emit('desktop-update-session', p), payload);

const PREFERENCES = { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'stable' };
const OVERVIEW = {
  appVersion: '3.0.96', desktopChannel: 'stable', coreVersion: '3.0.9', coreKind: 'managed', coreChannel: 'stable',
  coreChannelFollowsPreference: true, platform: 'linux', architecture: 'x86_64', lastSupportCode: 'core_timeout',
  preferences: PREFERENCES,
  coreUpdate: { status: 'idle', message: 'Core updates are checked automatically.', currentVersion: '3.0.9', latestVersion: '3.1.0', lastCheckedAt: '2026-06-01T08:55:00Z', lastUpdatedAt: null },
  policyObservation: null, notificationPermission: 'granted',
  desktopUpdate: { phase: 'idle', currentVersion: '3.0.96', latestVersion: null, checkedAt: '2026-06-01T07:00:00Z', message: '', dismissed: false, percent: null },
};

// The progress bar as drawn: its reported value, value text and the fill's scale.
const progressOf = (page) => page.evaluate(() => {
  const bar = document.querySelector('[role="progressbar"][aria-label="Update progress"]');
  return { now: bar.getAttribute('aria-valuenow'), text: bar.getAttribute('aria-valuetext'), fill: bar.firstElementChild.style.transform };
});

test('update session preparing: spinner and clock, no way out for 20 seconds', async () => {
  const opened = await open({ replies: { desktop_get_update_session: value(PREPARING) } });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Updating Tavik CLI', 'Getting the update ready', 'Tavik CLI 3.0.9', 'Checking', '6%', '0:00 elapsed',
    'QEN Tavik reconnects your apps first, then starts the new version.']);
  await expectNoText(opened.page, 'Use current version');
  const look = await opened.page.evaluate(() => ({
    busy: document.querySelector('main').getAttribute('aria-busy'), role: document.querySelector('main').getAttribute('role'),
    spinning: document.querySelector('.startup-art svg').classList.contains('spin'),
  }));
  check(JSON.stringify(look) === JSON.stringify({ busy: 'true', role: 'status', spinning: true }), JSON.stringify(look));
  check((await progressOf(opened.page)).now === '6', 'progress 6');
  await advance(opened.page, 18_500, 500);
  await expectTexts(opened.page, ['0:19 elapsed']);
  await expectNoText(opened.page, 'Use current version');
  await advance(opened.page, 1_000, 250);
  await expectTexts(opened.page, ['0:20 elapsed', 'Use current version', 'You can open QEN Tavik while this finishes.']);
  await screenshot(opened.page, 'update-preparing-light');
  await expectNoText(opened.page, 'Starting QEN Tavik');
  check((await calls(opened.page, 'desktop_get_snapshot')).length === 0, 'no start-up run behind the update screen');
  await expectCleanPage(opened);
  await opened.context.close();
});

// Records, after every change of the page, the phase label, the elapsed line and whether the
// leave button is drawn: each committed frame of the update screen.
const recordFrames = (page) => page.evaluate(() => {
  window.__frames = [];
  const record = () => window.__frames.push({
    label: document.querySelector('.startup-progress-labels span')?.textContent ?? '',
    elapsed: document.querySelector('.startup-elapsed')?.textContent ?? '',
    leave: [...document.querySelectorAll('button')].some((b) => /Use current version|Open QEN Tavik/.test(b.textContent)),
  });
  new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
});
const framesOf = (page, label) => page.evaluate((l) => window.__frames.filter((f) => f.label === l), label);

test('update session changing phase: no frame shows the previous phase\'s clock or its button', async () => {
  const opened = await open({ replies: { desktop_get_update_session: value(PREPARING) } });
  await advance(opened.page, 25_000, 500);
  await expectTexts(opened.page, ['0:25 elapsed', 'Use current version']);
  await recordFrames(opened.page);
  await emitSession(opened.page, AWAITING('password'));
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Waiting for approval', '0:00 elapsed']);
  const awaiting = await framesOf(opened.page, 'Waiting for approval');
  const stale = awaiting.filter((f) => f.elapsed !== '0:00 elapsed' || f.leave);
  check(awaiting.length > 0 && stale.length === 0, `awaiting frames ${JSON.stringify(awaiting)}`);
  await advance(opened.page, 21_000, 500);
  await expectTexts(opened.page, ['0:21 elapsed', 'Use current version']);
  await emitSession(opened.page, UPDATING(30));
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['Installing', 'Open QEN Tavik']);
  const installing = await framesOf(opened.page, 'Installing');
  check(installing.length > 0 && installing.every((f) => f.elapsed === '0:00 elapsed'), `installing frames ${JSON.stringify(installing)}`);
  await expectCleanPage(opened);
  await opened.context.close();
});

test('update session awaiting a password: focused, never echoed, kept after a refusal', async () => {
  const opened = await open({
    replies: {
      desktop_get_update_session: value(AWAITING('password')),
      desktop_submit_update_proof: { reject: 'Enter your local approval password to continue this update.' },
    },
  });
  await advance(opened.page, 3_000, 500);
  await expectTexts(opened.page, ['Tavik CLI needs your OK to update', 'asks for your approval password', 'Waiting for approval', '12%',
    'You turned on update approvals, so QEN Tavik asks before it changes anything.', 'Approval password',
    'Enter the approval password you set for updates.', '0:03 elapsed']);
  const field = opened.page.getByLabel('Approval password');
  const form = await opened.page.evaluate(() => {
    const input = document.activeElement;
    return { id: input.id, type: input.type, auto: input.autocomplete, described: input.getAttribute('aria-describedby') };
  });
  check(JSON.stringify(form) === JSON.stringify({ id: 'update-proof-password', type: 'password', auto: 'current-password', described: 'update-proof-help' }), JSON.stringify(form));
  const approve = opened.page.getByRole('button', { name: 'Approve and update' });
  await field.pressSequentially('   ');
  check(await approve.isDisabled(), 'a blank password keeps the button disabled');
  await field.fill('');
  await field.pressSequentially('hunter2-secret');
  check(!(await approve.isDisabled()), 'the button is active');
  check(!(await bodyText(opened.page)).includes('hunter2'), 'the secret is never shown');
  await screenshot(opened.page, 'update-awaiting-password-light');
  await field.press('Enter');
  await advance(opened.page, 250, 250);
  // A native refusal text is never shown as it is.
  await expectTexts(opened.page, ['That approval proof could not be accepted.']);
  await expectNoText(opened.page, 'Enter your local approval password');
  const sent = await calls(opened.page, 'desktop_submit_update_proof');
  check(sent.length === 1 && sent[0].password === 'hunter2-secret' && sent[0].totpCode === null, `sent ${sent.length} proofs`);
  check((await field.inputValue()) === 'hunter2-secret', 'the typed password is kept after the refusal');
  check(await opened.page.getByRole('alert').filter({ hasText: 'That approval proof could not be accepted.' }).isVisible(), 'the refusal is announced');
  check(!(await approve.isDisabled()), 'the kept password can be sent again');
  check(!(await bodyText(opened.page)).includes('hunter2'), 'the kept secret is still not shown');
  // Accepted: the value leaves the form.
  await opened.page.evaluate(() => window.__testNative.setReply('desktop_submit_update_proof', { value: null }));
  await approve.click();
  await advance(opened.page, 250, 250);
  check((await calls(opened.page, 'desktop_submit_update_proof')).length === 2, 'the second proof is sent');
  check((await field.inputValue()) === '', 'the field is cleared once the proof is taken');
  await expectCleanPage(opened);
  await opened.context.close();
});

test('update session awaiting a code, then updating: digits only, the form goes, Open QEN Tavik at once', async () => {
  const opened = await open({ replies: { desktop_get_update_session: value(AWAITING('totp')), desktop_submit_update_proof: value(null) } });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Authenticator code', 'Enter the current code from your authenticator app. QEN Tavik uses it right away.']);
  const field = opened.page.getByLabel('Authenticator code');
  check((await opened.page.evaluate(() => document.activeElement.id)) === 'update-proof-totp', 'the code field has focus');
  await field.pressSequentially('12a34 56789');
  check((await field.inputValue()) === '12345678', `code field holds ${await field.inputValue()}`);
  await screenshot(opened.page, 'update-awaiting-totp-light');
  await opened.page.getByRole('button', { name: 'Approve and update' }).click();
  await advance(opened.page, 250, 250);
  const sent = await calls(opened.page, 'desktop_submit_update_proof');
  check(sent.length === 1 && sent[0].password === null && sent[0].totpCode === '12345678', JSON.stringify(sent));
  await emitSession(opened.page, UPDATING(22, 'totp'));
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['Installing', '22%', 'Open QEN Tavik', '0:00 elapsed',
    'You can open QEN Tavik now. The new version finishes starting in the background.']);
  await expectNoText(opened.page, 'Approve and update');
  await expectCleanPage(opened);
  await opened.context.close();
});

test('update session updating with progress, and leaving for the dashboard', async () => {
  const opened = await open({
    replies: {
      desktop_get_update_session: value(UPDATING(64)),
      desktop_abandon_visible_update: value(idleSession),
      desktop_dismiss_update_session: value(idleSession),
    },
  });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Installing', '64%', 'Reconnecting your apps']);
  let bar = await progressOf(opened.page);
  check(bar.now === '64' && bar.text === '64 percent' && bar.fill === 'scaleX(0.64)', JSON.stringify(bar));
  await screenshot(opened.page, 'update-updating-light');
  await emitSession(opened.page, UPDATING(130));
  await expectTexts(opened.page, ['100%']);
  bar = await progressOf(opened.page);
  check(bar.now === '130' && bar.fill === 'scaleX(1)', JSON.stringify(bar));
  await opened.page.getByRole('button', { name: 'Open QEN Tavik' }).click();
  await advance(opened.page, 1_000, 250);
  check((await calls(opened.page, 'desktop_abandon_visible_update')).length === 1, 'abandoned');
  check((await calls(opened.page, 'desktop_navigate_to_dashboard')).some((a) => a.url === GOOD_URL), 'navigated');
  check((await calls(opened.page, 'desktop_dismiss_update_session')).length === 1, 'dismissed');
  await expectNoText(opened.page, 'Installing');
  await expectCleanPage(opened);
  await opened.context.close();
});

test('update session updated: the dashboard button and early access, which starts a new update', async () => {
  const opened = await open({
    replies: {
      desktop_get_update_session: value(SUCCEEDED),
      desktop_get_settings_overview: value(OVERVIEW),
      desktop_update_preferences: value({ ok: true, message: 'Saved.' }),
      desktop_begin_visible_core_update: value(null),
    },
  });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Tavik CLI is up to date', 'Tavik CLI 3.1.0 is running.', 'Tavik CLI 3.0.9 → 3.1.0', 'Finished', '100%',
    'Open dashboard', 'Want new features sooner?', 'Turn on Early access']);
  await expectNoText(opened.page, 'elapsed');
  await screenshot(opened.page, 'update-succeeded-light');
  await opened.page.getByRole('button', { name: 'Turn on Early access' }).click();
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['Early access is on', 'Switch back to Recommended']);
  const saved = await calls(opened.page, 'desktop_update_preferences');
  check(saved.length === 1 && JSON.stringify(saved[0].preferences) === JSON.stringify({ ...PREFERENCES, updateChannel: 'beta' }), JSON.stringify(saved));
  check((await calls(opened.page, 'desktop_begin_visible_core_update')).length === 1, 'a new update started');
  await opened.page.getByRole('button', { name: 'Switch back to Recommended' }).click();
  await advance(opened.page, 250, 250);
  check((await calls(opened.page, 'desktop_update_preferences')).length === 2, 'saved stable');
  check((await calls(opened.page, 'desktop_begin_visible_core_update')).length === 1, 'switching back starts nothing');
  await expectCleanPage(opened);
  await opened.context.close();
});

test('update session of the Desktop offering its download page', async () => {
  const opened = await open({
    replies: {
      desktop_get_update_session: value(sessionOf({ phase: 'succeeded', percent: 100, product: 'desktop', title: '', action: 'open_desktop_release',
        detail: 'Tavik CLI ships with Desktop.', currentVersion: '3.0.95', latestVersion: '3.0.96' })),
      desktop_open_desktop_release_notes: { reject: 'The operating system could not start the default browser.' },
    },
  });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Download a newer Desktop installer', 'Desktop 3.0.95 → 3.0.96', 'Download Desktop update', 'Open dashboard']);
  await opened.page.getByRole('button', { name: 'Download Desktop update' }).click();
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['Your browser could not be opened. Check your default browser in system settings, then try again.']);
  await screenshot(opened.page, 'update-desktop-download-notice');
  await expectCleanPage(opened);
  await opened.context.close();
});

for (const dark of [false, true]) {
  test(`update session failed (${dark ? 'dark' : 'light'}): the error, three ways on, Open dashboard on top`, async () => {
    const opened = await open({ dark, replies: { desktop_get_update_session: value(FAILED), desktop_begin_visible_core_update: { reject: 'Desktop could not start a Core update.' } } });
    await advance(opened.page, 500, 250);
    await expectTexts(opened.page, ["The update didn't finish", 'Your current Tavik CLI is still running. You can try the update again.',
      'Not finished', 'Stopped', 'The release could not be verified.', 'Show diagnostic log', 'Try update again', 'Open dashboard']);
    await expectNoText(opened.page, 'Your current version is still running');
    const layout = await opened.page.evaluate(() => {
      const top = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.includes(text)).getBoundingClientRect().top;
      return { open: top('Open dashboard'), log: top('Show diagnostic log'), role: document.querySelector('main').getAttribute('role') };
    });
    check(layout.open < layout.log && layout.role === 'alert', JSON.stringify(layout));
    check((await progressOf(opened.page)).text === 'Update did not finish', 'value text');
    await screenshot(opened.page, `update-failed-${dark ? 'dark' : 'light'}`);
    await opened.page.getByRole('button', { name: 'Try update again' }).click();
    await advance(opened.page, 250, 250);
    await expectTexts(opened.page, ['Desktop could not start a Core update. Try again.']);
    await expectCleanPage(opened);
    await opened.context.close();
  });
}

// The application menu's check could not reach the Desktop's update server: the screen names the
// Desktop app's check and why, says nothing of a Tavik CLI it never looked at, and offers no
// update to try again.
test('a Desktop update check that did not finish names the check and the cause', async () => {
  const opened = await open({
    replies: {
      desktop_get_update_session: value(sessionOf({
        phase: 'failed', percent: 100, product: 'desktop', currentVersion: '3.0.96', action: 'check_for_updates',
        title: 'The Desktop app update check did not finish', detail: 'Nothing was changed. This version of QEN Tavik Desktop is still running.',
        error: 'The Desktop app update check did not finish: the update server could not be reached. Check your connection and try again.',
      })),
    },
  });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['The Desktop app update check did not finish', 'This version of QEN Tavik Desktop is still running.',
    'the update server could not be reached', 'Desktop 3.0.96', 'Show diagnostic log', 'Open dashboard']);
  for (const text of ["The update didn't finish", 'Tavik CLI', 'Try update again']) await expectNoText(opened.page, text);
  await screenshot(opened.page, 'update-desktop-check-failed');
  await expectCleanPage(opened);
  await opened.context.close();
});

// No Core at all: the check failed and nothing runs. The screen says so without naming a version,
// and every way out works at once: the dashboard button puts the session away and start-up ends
// on the recovery screen, the settings shortcut shows the settings.
const NO_CORE_FAILED = sessionOf({ phase: 'failed', percent: 22, currentVersion: null, title: 'The update check did not finish',
  error: 'Tavik CLI was not found on this computer, so there was nothing to check or update.' });
const NO_CORE = snap({ status: 'runtime_unavailable', coreVersion: null, message: 'QEN Tavik Core was not found on this computer.' });

test('a finished update without a Core: Open dashboard leaves at once for start-up and recovery', async () => {
  const opened = await open({
    replies: {
      desktop_get_update_session: value(NO_CORE_FAILED),
      desktop_dismiss_update_session: value(idleSession),
      desktop_get_snapshot: value(NO_CORE),
      desktop_repair_core_runtime: value({ ok: false, message: '' }),
    },
  });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ["The update didn't finish", 'Nothing was changed on this computer. You can try the update again.',
    'Tavik CLI was not found on this computer']);
  await expectNoText(opened.page, 'is still running');
  check(await opened.page.locator('.startup-version-line').count() === 0, 'no version line without a Core');
  await screenshot(opened.page, 'update-failed-no-core');
  await opened.page.getByRole('button', { name: 'Open dashboard' }).click();
  await advance(opened.page, 2_000, 250);
  check((await calls(opened.page, 'desktop_dismiss_update_session')).length === 1, 'the finished session is put away');
  await expectTexts(opened.page, ['QEN Tavik could not finish starting', 'Try again']);
  await expectNoText(opened.page, "The update didn't finish");
  await expectCleanPage(opened);
  await opened.context.close();
});

for (const session of [NO_CORE_FAILED, SUCCEEDED]) {
  test(`a finished update (${session.phase}) offers settings, and settings show`, async () => {
    const opened = await open({
      replies: {
        desktop_get_update_session: value(session),
        desktop_dismiss_update_session: { value: idleSession, emits: [['desktop-update-session', idleSession]] },
        desktop_get_settings_overview: value(OVERVIEW),
      },
    });
    await advance(opened.page, 500, 250);
    await opened.page.getByRole('button', { name: 'Open settings' }).click();
    await advance(opened.page, 500, 250);
    await expectTexts(opened.page, ['Versions, updates, and how this window behaves.']);
    check((await calls(opened.page, 'desktop_set_shell_view')).at(-1)?.view === 'settings', 'asked for settings');
    check((await calls(opened.page, 'desktop_dismiss_update_session')).length === 1, 'the finished session is put away');
    await expectCleanPage(opened);
    await opened.context.close();
  });
}

test('a running update offers no settings shortcut', async () => {
  const opened = await open({ replies: { desktop_get_update_session: value(UPDATING(40)) } });
  await advance(opened.page, 500, 250);
  check(await opened.page.getByRole('button', { name: 'Open settings' }).count() === 0, 'no shortcut while it runs');
  await opened.context.close();
});

test('update session abandoned: keeping the current version shows why the update stopped', async () => {
  const abandoned = sessionOf({ ...AWAITING('password'), phase: 'failed', title: 'Your current version is still running',
    error: 'You chose to keep using the current version. Try the update again when you want it.' });
  const opened = await open({
    replies: {
      desktop_get_update_session: value(AWAITING('password')),
      desktop_abandon_visible_update: value(abandoned),
      desktop_navigate_to_dashboard: PENDING,
    },
  });
  await advance(opened.page, 20_000, 500);
  await opened.page.getByRole('button', { name: 'Use current version' }).click();
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ["The update didn't finish", 'You chose to keep using the current version. Try the update again when you want it.']);
  await expectNoText(opened.page, 'Approve and update');
  await screenshot(opened.page, 'update-abandoned-light');
  await expectCleanPage(opened);
  await opened.context.close();
});

test('update session in a 620-pixel window: one column, nothing overflows', async () => {
  const opened = await open({ width: 620, height: 900, dark: true, replies: { desktop_get_update_session: value(FAILED) } });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ["The update didn't finish"]);
  const width = await opened.page.evaluate(() => document.documentElement.scrollWidth);
  check(width <= 620, `page is ${width} wide`);
  await screenshot(opened.page, 'update-failed-dark-620');
  await opened.context.close();
});

// --- screens that load on first use --------------------------------------------------------

test('a screen whose file does not load shows why and a reload, and the other screens still work', async () => {
  const opened = await openView('settings', {}, { blocked: ['/assets/settings_screen.js'] });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['This screen could not be shown', 'QEN Tavik keeps running. Reload the window to try again.', 'Reload window']);
  check((await opened.page.getByRole('alert').count()) === 1, 'the failure is announced');
  await screenshot(opened.page, 'screen-load-failed-light');
  // The start-up screen is not behind the same guard.
  await opened.page.evaluate(() => window.__testNative.emit('desktop-shell-view', 'startup'));
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Setup never needs a password or code.']);
  await expectNoText(opened.page, 'This screen could not be shown');
  // Once the file can be loaded again, the reload brings the screen.
  await opened.page.evaluate(() => window.__testNative.emit('desktop-shell-view', 'settings'));
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['This screen could not be shown']);
  await opened.page.unroute(`${origin}/assets/settings_screen.js`);
  await opened.page.getByRole('button', { name: 'Reload window' }).click();
  await opened.page.waitForLoadState();
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Versions, updates, and how this window behaves.']);
  const violations = await opened.page.evaluate(() => window.__testNative.violations);
  check(violations.length === 0, `content-security policy violations: ${violations.join('; ')}`);
  await opened.context.close();
});

test('an update screen whose file does not load shows why instead of a blank window', async () => {
  const opened = await open({ replies: { desktop_get_update_session: value(PREPARING) }, blocked: ['/assets/update_screen.js'] });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['This screen could not be shown', 'Reload window']);
  await opened.context.close();
});

// The start-up script draws the start-up screen alone; what else a start may show loads later.
// A file of those that cannot be loaded costs only its own part.
const LATER_PARTS = [
  {
    name: 'the update cards',
    blocked: '/assets/prompts.js',
    replies: {
      desktop_get_snapshot: value(snap({ dashboardSessionUrl: GOOD_URL, coreUpdate: { ...fallbackSnapshot.coreUpdate, status: 'available', currentVersion: '3.2.0', latestVersion: '3.3.0' } })),
      desktop_get_self_update: value({ phase: 'ready', currentVersion: '3.0.96', message: '', latestVersion: '3.1.0', checkedAt: null, dismissed: false, percent: null }),
    },
    runMs: 14_000,
    navigations: 13,
    texts: ['Open QEN Tavik', '100%', 'Setup never needs a password or code.'],
    absent: ['A new version of QEN Tavik is ready.', 'Update ready', 'This screen could not be shown'],
  },
  {
    name: 'the recovery screen',
    blocked: '/assets/recovery_screen.js',
    replies: { desktop_get_snapshot: value(READY_NO_URL), desktop_repair_core_runtime: value({ ok: false, message: '' }) },
    runMs: 1_000,
    navigations: 0,
    texts: ['This screen could not be shown', 'Reload window'],
    absent: ['Starting QEN Tavik'],
  },
];

for (const part of LATER_PARTS) {
  test(`${part.name} that cannot be loaded: the rest of the start shows`, async () => {
    const opened = await open({ replies: part.replies, blocked: [part.blocked] });
    await advance(opened.page, part.runMs);
    await expectTexts(opened.page, part.texts);
    for (const text of part.absent) await expectNoText(opened.page, text);
    const navigations = (await calls(opened.page, 'desktop_navigate_to_dashboard')).length;
    check(navigations === part.navigations, `${part.navigations} navigations, saw ${navigations}`);
    await opened.context.close();
  });
}

// --- settings and diagnostics screens -------------------------------------------------------

const openView = (view, replies = {}, options = {}) =>
  open({ ...options, replies: { desktop_get_shell_view: value(view), desktop_get_settings_overview: value(OVERVIEW), ...replies } });

for (const [label, options] of [['light', {}], ['dark', { dark: true }], ['620 px', { width: 620, height: 900 }]]) {
  test(`settings screen (${label})`, async () => {
    const opened = await openView('settings', {}, options);
    await advance(opened.page, 500, 250);
    await expectTexts(opened.page, ['Settings', 'Versions, updates, and how this window behaves.', 'Desktop app', 'Version 3.0.96',
      "You're on the latest version", 'Tavik CLI', 'Version 3.0.9', 'Update ready', "What's new", 'Install update',
      'Latest version 3.1.0 · Last checked 5 minutes ago', 'Last checked 2 hours ago', 'Update frequency', 'Recommended',
      'Early access installs preview releases', 'Start when you sign in', 'Notifications', 'Keep running when the window closes',
      'OS permission: allowed.', 'Send test notification', 'The authenticated inbox is always available from the QEN Tavik tray.',
      'Open diagnostics', 'Show logs folder', 'Report an issue']);
    await expectNoText(opened.page, 'Open system notification settings');
    const width = await opened.page.evaluate(() => document.documentElement.scrollWidth);
    check(width <= (options.width ?? 1180), `page is ${width} wide`);
    if (options.dark) {
      const canvas = await opened.page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
      check(canvas === 'rgb(23, 24, 37)', `dark canvas ${canvas}`);
    }
    await screenshot(opened.page, `settings-${label.replace(' ', '')}`);
    await expectCleanPage(opened);
    await opened.context.close();
  });

  test(`diagnostics screen (${label})`, async () => {
    const opened = await openView('diagnostics', {
      desktop_run_diagnostics: value({ ok: true, message: 'Privacy-safe local diagnostics completed. No diagnostic payload was exposed to the WebView or uploaded.' }),
    }, options);
    await advance(opened.page, 500, 250);
    await expectTexts(opened.page, ['Diagnostics', '← Back to settings', 'Run the built-in checks', 'Run checks', 'More help',
      'Check for updates now', 'Copy diagnostics summary', 'The summary only includes version numbers']);
    await opened.page.getByRole('button', { name: 'Run checks' }).click();
    await advance(opened.page, 250, 250);
    await expectTexts(opened.page, ['Everything looks healthy', 'Privacy-safe local diagnostics completed.']);
    const width = await opened.page.evaluate(() => document.documentElement.scrollWidth);
    check(width <= (options.width ?? 1180), `page is ${width} wide`);
    await screenshot(opened.page, `diagnostics-${label.replace(' ', '')}`);
    await expectCleanPage(opened);
    await opened.context.close();
  });
}

test('settings: a notification server that starts while the screen is open enables the test', async () => {
  const opened = await openView('settings', {
    desktop_get_settings_overview: [value({ ...OVERVIEW, notificationPermission: 'unavailable' }), value(OVERVIEW)],
  });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['OS notification support is unavailable in this environment.']);
  const test = opened.page.getByRole('button', { name: 'Send test notification' });
  check(await test.isDisabled(), 'the test waits for a server');
  await opened.page.evaluate(() => window.__testNative.emit('desktop-notification-server', {}));
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['OS permission: allowed.']);
  check(await test.isEnabled(), 'the test is there once a server is');
  await expectCleanPage(opened);
  await opened.context.close();
});

// Offline, with the Tavik CLI as the start chose it: the Desktop app's row says its check could
// not reach the update server, and the Tavik CLI's row claims no "latest" that no check found.
test('settings: an unfinished check says why, and no row says latest without a check that found it', async () => {
  const unreachable = 'The Desktop app update check did not finish: the update server could not be reached. Check your connection and try again.';
  const opened = await openView('settings', {
    desktop_get_settings_overview: value({
      ...OVERVIEW,
      desktopUpdate: { ...OVERVIEW.desktopUpdate, phase: 'failed', checkedAt: new Date(Date.now() - 60_000).toISOString(), message: unreachable },
      coreUpdate: { ...OVERVIEW.coreUpdate, status: 'current', message: 'QEN Tavik is ready.', latestVersion: null,
        lastCheckedAt: new Date(Date.now() - 120_000).toISOString() },
    }),
  });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['The last check did not finish. Try again.', unreachable, 'Not checked since QEN Tavik started']);
  await expectNoText(opened.page, "You're on the latest version");
  await screenshot(opened.page, 'settings-check-unreachable');
  await expectCleanPage(opened);
  await opened.context.close();
});

test('settings: a refused switch flips back by keyboard; the check summary waits for both checks', async () => {
  const opened = await openView('settings', {
    desktop_update_preferences: value({ ok: false, message: 'The autostart entry could not be written.' }),
    desktop_check_self_update: { delayMs: 3_000, value: { ...OVERVIEW.desktopUpdate, phase: 'ready', latestVersion: '3.1.0' } },
    desktop_discover_core_update: { reject: 'Core busy' },
  });
  await advance(opened.page, 500, 250);
  const toggle = opened.page.getByLabel('Keep running when the window closes');
  check(await toggle.isChecked(), 'starts on');
  await toggle.focus();
  await opened.page.keyboard.press('Space');
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['The autostart entry could not be written.']);
  check(await toggle.isChecked(), 'turned back on after the refusal');
  const saved = await calls(opened.page, 'desktop_update_preferences');
  check(saved.length === 1 && saved[0].preferences.hideOnClose === false, JSON.stringify(saved));
  await opened.page.getByRole('button', { name: 'Check for updates now' }).click();
  await expectTexts(opened.page, ['Checking…', 'Checking for updates…']);
  await advance(opened.page, 3_500, 500);
  await expectTexts(opened.page, ['The Tavik CLI update check did not finish. Try again.']);
  await opened.page.getByLabel('Update frequency').selectOption('beta');
  await advance(opened.page, 250, 250);
  check((await calls(opened.page, 'desktop_update_preferences')).at(-1).preferences.updateChannel === 'beta', 'saved beta');
  await expectCleanPage(opened);
  await opened.context.close();
});

test('settings: notifications unavailable, a failed read and its retry, and the way to diagnostics', async () => {
  const opened = await openView('settings', {
    desktop_get_settings_overview: [{ reject: 'Desktop could not read its settings state.' },
      value({ ...OVERVIEW, notificationPermission: 'unavailable', preferences: { ...PREFERENCES, notifications: false } })],
  });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['Settings are not available right now', 'QEN Tavik Desktop could not read its settings. Try again in a moment.']);
  await screenshot(opened.page, 'settings-unreadable');
  await opened.page.getByRole('button', { name: 'Try again' }).click();
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['OS notification support is unavailable in this environment. Open the inbox from the tray.']);
  check(await opened.page.getByRole('button', { name: 'Send test notification' }).isDisabled(), 'no test notification without a server');
  await opened.page.getByRole('button', { name: 'Open diagnostics' }).click();
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['Diagnostics', 'Run the built-in checks']);
  const views = await calls(opened.page, 'desktop_set_shell_view');
  check(views.at(-1)?.view === 'diagnostics', JSON.stringify(views));
  await expectCleanPage(opened);
  await opened.context.close();
});

// A saved switch answers beside itself, not in the update group; a test notification's answer goes
// when notifications are turned off; and no answer moves the rows below it.
test('settings: answers show by their control and nothing below them moves', async () => {
  const opened = await openView('settings', {
    desktop_update_preferences: value({ ok: true, message: 'Desktop preferences saved locally.' }),
    desktop_test_notification: value({ ok: true, message: 'A test notification was sent.' }),
  });
  await advance(opened.page, 500, 250);
  const topOf = (label) => opened.page.evaluate((l) => document.getElementById(
    [...document.querySelectorAll('.setting-row label')].find((x) => x.textContent.includes(l)).htmlFor).getBoundingClientRect().top + window.scrollY, label);
  await expectTexts(opened.page, ['Keep running when the window closes', 'Send test notification']);
  const before = await topOf('Keep running when the window closes');
  await opened.page.getByRole('button', { name: 'Send test notification' }).click();
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['A test notification was sent.']);
  check(await topOf('Keep running when the window closes') === before, 'the panel\'s answer moved the row below it');

  await opened.page.getByLabel('Start when you sign in').click();
  await advance(opened.page, 250, 250);
  const placed = await opened.page.evaluate(() => {
    const text = 'Desktop preferences saved locally.';
    const holder = [...document.querySelectorAll('[role="status"]')].find((e) => e.textContent === text);
    return { inRow: holder?.closest('.setting-row')?.textContent.includes('Start when you sign in') ?? false,
      inUpdates: document.querySelector('.shell-check-row').textContent.includes(text) };
  });
  check(placed.inRow && !placed.inUpdates, JSON.stringify(placed));
  check(await topOf('Keep running when the window closes') === before, 'the saved answer moved the rows below it');

  await opened.page.locator('#setting-notifications').click();
  await advance(opened.page, 250, 250);
  await expectNoText(opened.page, 'A test notification was sent.');
  await expectCleanPage(opened);
  await opened.context.close();
});

test('diagnostics: the checks\' result takes room kept for it', async () => {
  const opened = await openView('diagnostics', { desktop_run_diagnostics: value({ ok: true, message: 'All local checks passed.' }) });
  await advance(opened.page, 500, 250);
  await expectTexts(opened.page, ['More help']);
  const topOfMore = () => opened.page.evaluate(() => document.getElementById('diagnostics-more-heading').getBoundingClientRect().top + window.scrollY);
  const before = await topOfMore();
  await opened.page.getByRole('button', { name: 'Run checks' }).click();
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['Everything looks healthy']);
  const box = await opened.page.evaluate(() => document.querySelector('.shell-doctor-result').getBoundingClientRect().height);
  check(await topOfMore() === before, `More help moved from ${before} to ${await topOfMore()} (result ${box})`);
  await opened.context.close();
});

test('diagnostics: a failed check, and the summary on the clipboard', async () => {
  const opened = await openView('diagnostics', {
    desktop_run_diagnostics: value({ ok: false, message: 'Core did not return a valid diagnostic result. Try again and use support code core_doctor_failed.' }),
  });
  await opened.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  await advance(opened.page, 500, 250);
  await opened.page.getByRole('button', { name: 'Run checks' }).click();
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['Something needs attention', 'use support code core_doctor_failed']);
  await opened.page.getByRole('button', { name: 'Copy diagnostics summary' }).click();
  await advance(opened.page, 250, 250);
  await expectTexts(opened.page, ['Summary copied. It only contains version and platform facts.']);
  const copied = await opened.page.evaluate(() => navigator.clipboard.readText());
  check(copied.startsWith('QEN Tavik Desktop diagnostics\nApp version: 3.0.96') && copied.includes('Support code: core_timeout'), copied);
  await screenshot(opened.page, 'diagnostics-failed-check');
  await expectCleanPage(opened);
  await opened.context.close();
});


test('forced colours keep the progress fill and the switches readable; reduced motion stops the spinner', async () => {
  const update = await open({ forcedColors: 'active', replies: { desktop_get_update_session: value(UPDATING(50)) } });
  await advance(update.page, 500, 250);
  await expectTexts(update.page, ['Installing', '50%']);
  const look = await update.page.evaluate(() => ({
    fill: getComputedStyle(document.querySelector('.startup-progress-fill')).backgroundColor,
    track: getComputedStyle(document.querySelector('.startup-progress-track')).backgroundColor,
    spin: getComputedStyle(document.querySelector('.startup-art svg')).animationDuration,
  }));
  check(look.fill !== look.track && look.fill !== 'rgba(0, 0, 0, 0)', JSON.stringify(look));
  check(look.spin === '1e-05s' || look.spin === '0.00001s', `spinner turns for ${look.spin}`);
  await screenshot(update.page, 'update-forced-colours');
  await update.context.close();
  const settings = await openView('settings', {}, { forcedColors: 'active' });
  await advance(settings.page, 500, 250);
  await expectTexts(settings.page, ['Start when you sign in']);
  const switches = await settings.page.evaluate(() => ['launchAtLogin', 'notifications']
    .map((name) => getComputedStyle(document.querySelector(`input[name="${name}"]`)).backgroundColor));
  check(switches[0] !== switches[1], `off and on look alike: ${switches}`);
  await screenshot(settings.page, 'settings-forced-colours');
  await settings.context.close();
});

// --- runner ---------------------------------------------------------------------------------

async function main() {
  mkdirSync(ARTIFACTS, { recursive: true });
  const { server, origin: served } = await startServer(DIST);
  origin = served;
  let passed = 0;
  let failed = 0;
  try {
    // Playwright gives each launch a fresh temporary profile of its own.
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS });
    const only = process.argv[2];
    for (const { name, body } of cases) {
      if (only && !name.includes(only)) continue;
      try {
        await body();
        passed += 1;
        console.log(`ok   ${name}`);
      } catch (error) {
        failed += 1;
        console.log(`FAIL ${name}\n     ${error instanceof Failure ? error.message : error.stack}`);
      }
    }
  } finally {
    await browser?.close();
    server.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

await main();
