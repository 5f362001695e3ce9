// Draws the brand images into public/brand/ with the system's Chromium. Run by hand after a
// change to the drawings (`node brand/render.mjs`); the PNGs are kept in the repository.
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const out = fileURLToPath(new URL('../public/brand/', import.meta.url));

// The mark: a ring with a quill-like stroke leaving it, on the brand gradient.
const mark = (size, x, y) => `
  <g transform="translate(${x} ${y}) scale(${size / 100})">
    <defs>
      <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
        <stop offset="0" stop-color="#5599fe"/><stop offset="1" stop-color="#a679f0"/>
      </linearGradient>
    </defs>
    <circle cx="46" cy="46" r="33" fill="none" stroke="url(#g)" stroke-width="13"/>
    <path d="M58 60 L86 90" stroke="url(#g)" stroke-width="13" stroke-linecap="round"/>
    <circle cx="46" cy="46" r="9" fill="#48df7b"/>
  </g>`;

const whole = (ink) => `<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="900" viewBox="0 0 1600 900">
  ${mark(420, 110, 240)}
  <text x="600" y="520" font-family="Roboto, Inter, DejaVu Sans, sans-serif" font-weight="700" font-size="190"
        letter-spacing="-6" fill="${ink}">Quillbrae</text>
</svg>`;

const icon = (plate) => `<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">
  <rect x="32" y="32" width="960" height="960" rx="220" fill="${plate}"/>
  ${mark(700, 170, 170)}
</svg>`;

const images = [
  ['qen-logo-whole-dark.png', whole('#3f4174'), 1600, 900],
  ['qen-logo-whole.png', whole('#f3f4ff'), 1600, 900],
  ['qen-logo-icon.png', icon('#ffffff'), 1024, 1024],
  ['qen-logo-icon-dark.png', icon('#222338'), 1024, 1024],
];

mkdirSync(out, { recursive: true });
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  for (const [name, svg, width, height] of images) {
    const page = await browser.newPage({ viewport: { width, height } });
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    await page.screenshot({ path: `${out}${name}`, omitBackground: true });
    await page.close();
  }
} finally {
  await browser.close();
}
