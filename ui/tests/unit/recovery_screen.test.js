import { describe, expect, it } from 'vitest';
import { fallbackSnapshot, isDesktopSnapshot } from '../../src/records.js';
import { terminalNote } from '../../src/screens/recovery_screen.jsx';

const BUILT_IN = 'Recovery uses the built-in copy first, which can take a minute or two.';

describe('the recovery note by what the build ships', () => {
  it.each([
    ['a build that ships a Core', { ...fallbackSnapshot, bundledCore: true }, true],
    ['a snapshot that does not say', fallbackSnapshot, true],
    ['a build without a Core', { ...fallbackSnapshot, bundledCore: false }, false],
  ])('%s', (_, snapshot, builtIn) => {
    const note = terminalNote(97_349, snapshot);
    expect(note.startsWith('Still trying in the background. 1:37 elapsed. QEN Tavik keeps watching')).toBe(true);
    expect(note.endsWith('A local log is saved if you need help.')).toBe(true);
    expect(note.includes(BUILT_IN)).toBe(builtIn);
    if (!builtIn) {
      for (const needed of ['qen-tavik', '~/.local/bin', 'PATH', 'QEN_TAVIK_DESKTOP_CORE']) expect(note).toContain(needed);
    }
  });

  it.each([[true, true], [false, true], ['no', false], [null, false]])('a snapshot with bundledCore %j is valid: %s', (value, valid) =>
    expect(isDesktopSnapshot({ ...fallbackSnapshot, bundledCore: value })).toBe(valid));
});
