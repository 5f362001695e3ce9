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
async function open({ replies = {}, listenFails = false, width = 1180, height = 790, dark = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: dark ? 'dark' : 'light', reducedMotion: 'reduce' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.clock.install({ time: new Date('2026-06-01T09:00:00Z') });
  const scenario = { replies: { ...baseReplies(), ...replies }, listenFails };
  await page.addInitScript({ content: `${BRIDGE_SOURCE}(${JSON.stringify(scenario)});` });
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
    { phase: 'failed', title: 'The update did not finish', detail: 'The previous version is back.', product: 'cli' }));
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
