// Checks the production build against the window's content-security policy: scripts only from
// the page's own files (no inline script, no eval), no remote origin anywhere, no frames,
// workers or network requests; screens loaded on first use come only from the build's own
// files. Also holds the start-up script to its size budget.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { CONTENT_SECURITY_POLICY } from '../support/policy.js';

const dist = fileURLToPath(new URL('../../dist/', import.meta.url));
const read = (path) => readFileSync(`${dist}${path}`, 'utf8');
const scripts = () => readdirSync(`${dist}assets`).filter((name) => name.endsWith('.js')).sort();
const START_UP_SCRIPT_BUDGET = 240_000;

// URL texts React carries as XML namespaces and in error messages; none is ever loaded.
const INERT_URLS = [
  /^http:\/\/www\.w3\.org\/(1998\/Math\/MathML|1999\/xlink|2000\/svg|XML\/1998\/namespace)$/,
  /^https:\/\/react\.dev\/errors\/$/,
];

const directives = Object.fromEntries(CONTENT_SECURITY_POLICY.split(';').map((d) => {
  const [name, ...sources] = d.trim().split(/\s+/);
  return [name, sources];
}));

// Every src/href of the page shell, in document order.
const references = (html) => [...html.matchAll(/\s(src|href)="([^"]*)"/g)].map((m) => m[2]);
const isOwnFile = (ref) => /^\.?\/[^/]/.test(ref) && !ref.includes('..') && !/^[a-z][a-z0-9+.-]*:/i.test(ref);

describe('the production build under the content-security policy', () => {
  it('exists', () => expect(existsSync(`${dist}index.html`), 'run the build first').toBe(true));

  it('has a policy that leaves scripts to the page itself', () => {
    expect(directives['script-src']).toBeUndefined();
    expect(directives['default-src']).toEqual(["'self'"]);
    expect(directives['worker-src']).toEqual(["'none'"]);
    expect(directives['frame-src']).toEqual(["'none'"]);
  });

  it('has a page shell without inline script, inline style or handlers', () => {
    const html = read('index.html');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toMatch(/type="module"/);
    expect(scripts[0][1]).toMatch(/\bcrossorigin\b/);
    expect(scripts[0][2].trim()).toBe('');
    expect(html).not.toMatch(/<style\b|\sstyle=|\son[a-z]+=/i);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect(html.indexOf('<script')).toBeLessThan(html.indexOf('<link rel="stylesheet"'));
  });

  it('refers only to its own files, which the build produced under fixed names', () => {
    const refs = references(read('index.html'));
    expect(refs).toEqual(['./assets/index.js', './assets/index.css']);
    for (const ref of refs) {
      expect(isOwnFile(ref), ref).toBe(true);
      expect(existsSync(`${dist}${ref.replace(/^\.\//, '')}`), ref).toBe(true);
    }
    const names = readdirSync(`${dist}assets`);
    expect(names.filter((name) => !name.endsWith('.js'))).toEqual(['index.css']);
    expect(scripts()).toContain('index.js');
  });

  it('has scripts with no eval, no dynamic code, no network, frame or worker', () => {
    for (const name of scripts()) {
      const js = read(`assets/${name}`);
      for (const banned of [/\beval\s*\(/, /new\s+Function\b/, /\bFunction\s*\(/, /\bfetch\s*\(/,
        /XMLHttpRequest/, /WebSocket/, /EventSource/, /\bWorker\s*\(/, /SharedWorker/, /importScripts/, /sendBeacon/,
        /document\.write/, /setTimeout\s*\(\s*["'`]/]) {
        expect(js, `${name}: ${banned}`).not.toMatch(banned);
      }
    }
  });

  it('loads screens on first use only from its own files, and every script imports only its own files', () => {
    const js = read('assets/index.js');
    const lazy = [...js.matchAll(/\bimport\s*\(([^)]*)\)/g)].map((m) => m[1]);
    expect(lazy.length).toBeGreaterThanOrEqual(3);
    for (const target of lazy) {
      expect(target, 'a dynamic import names a literal file of the build').toMatch(/^"\.\/[a-z0-9_-]+\.js"$/);
      expect(scripts(), target).toContain(target.slice(3, -1));
    }
    for (const name of scripts()) {
      const source = read(`assets/${name}`);
      const statics = [...source.matchAll(/(?:^|[;}])\s*import\s*(?:[\w{][^"'`]*?from\s*)?["']([^"']+)["']/g)].map((m) => m[1]);
      for (const target of statics) {
        expect(target, `${name} imports ${target}`).toMatch(/^\.\/[a-z0-9_-]+\.js$/);
        expect(scripts(), `${name} imports ${target}`).toContain(target.slice(2));
      }
      if (name !== 'index.js') expect(source, `${name} loads nothing on its own`).not.toMatch(/\bimport\s*\(/);
    }
  });

  it('keeps the start-up script within its budget, with nothing of it in another file', () => {
    const statics = [...read('assets/index.js').matchAll(/(?:^|[;}])\s*import\s*(?:[\w{][^"'`]*?from\s*)?["']([^"']+)["']/g)];
    expect(statics.map((m) => m[1]), 'what the start-up script imports before it runs').toEqual([]);
    const size = readFileSync(`${dist}assets/index.js`).length;
    expect(size, `index.js is ${size} bytes`).toBeLessThanOrEqual(START_UP_SCRIPT_BUDGET);
  });

  it('names no remote origin that could be loaded', () => {
    const js = scripts().map((name) => read(`assets/${name}`)).join('\n');
    const css = read('assets/index.css');
    const urls = [...`${js}\n${css}`.matchAll(/\b(?:https?|wss?|ftp):\/\/[^\s"'`)\\]*/g)].map((m) => m[0]);
    const remote = urls.filter((url) => !INERT_URLS.some((inert) => inert.test(url)));
    expect(remote).toEqual([]);
  });

  it('has a style sheet that loads nothing but its own files', () => {
    const css = read('assets/index.css');
    expect(css).not.toMatch(/@import/);
    const urls = [...css.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)].map((m) => m[1]);
    expect(urls.length).toBeGreaterThan(0);
    for (const url of urls) {
      expect(url.startsWith('data:') || isOwnFile(url) || /^\.\.\/brand\//.test(url), url).toBe(true);
    }
  });
});
