// The interface's command catalogue against the native command table. native_commands.json is
// the native table's names (a native unit test keeps it equal to the table), so a command the
// interface calls that the window would not answer, or a native command the interface forgot,
// shows here.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { COMMANDS } from '../../src/bridge.js';

const native = JSON.parse(readFileSync(new URL('./native_commands.json', import.meta.url), 'utf8'));
const catalogue = Object.values(COMMANDS);
// Native commands that the interface never calls: the tray and the menus use them.
const NATIVE_ONLY = ['desktop_check_core_update', 'desktop_open_release_page'];

// Every quoted "desktop_..." word of the interface's sources.
function namesInSources(folder) {
  const names = new Set();
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) {
      for (const name of namesInSources(path)) names.add(name);
    } else if (/\.(js|jsx)$/.test(entry.name)) {
      for (const match of readFileSync(path, 'utf8').matchAll(/['"`](desktop_[a-z_]+)['"`]/g)) names.add(match[1]);
    }
  }
  return names;
}

describe('the command catalogue and the native command table', () => {
  it('holds the 27 commands the interface calls and the native table its 29', () => {
    expect(new Set(catalogue).size).toBe(27);
    expect(new Set(native).size).toBe(29);
  });

  it('calls only commands the native side answers', () => {
    expect(catalogue.filter((name) => !native.includes(name))).toEqual([]);
  });

  it('leaves out exactly the native commands it never calls', () => {
    expect(native.filter((name) => !catalogue.includes(name))).toEqual(NATIVE_ONLY);
  });

  it('names no native command outside the catalogue anywhere in its sources', () => {
    const written = namesInSources(fileURLToPath(new URL('../../src/', import.meta.url)));
    expect([...written].filter((name) => native.includes(name) && !catalogue.includes(name))).toEqual([]);
  });
});
