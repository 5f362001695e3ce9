// The snapshots in native_snapshots.json are written by the native snapshot writer (a native unit
// test keeps the file equal to its output), so this checks that the interface accepts every
// snapshot the application can send instead of falling back to the stand-by screen.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { isDesktopSnapshot } from '../../src/records.js';
import { isDashboardSessionUrl } from '../../src/session_url.js';

const cases = JSON.parse(readFileSync(new URL('./native_snapshots.json', import.meta.url), 'utf8'));

describe('snapshots written by the native side', () => {
  it('covers every status word', () => {
    const statuses = new Set(Object.values(cases).map((s) => s.status));
    expect([...statuses].sort()).toEqual(
      ['attention_required', 'checking', 'incompatible', 'ready', 'runtime_unavailable', 'setup_required'],
    );
  });

  it.each(Object.entries(cases))('accepts %s', (_name, snapshot) => {
    expect(isDesktopSnapshot(snapshot)).toBe(true);
    if ('dashboardSessionUrl' in snapshot) expect(isDashboardSessionUrl(snapshot.dashboardSessionUrl)).toBe(true);
  });
});
