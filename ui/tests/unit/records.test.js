import { describe, expect, it } from 'vitest';
import { channelLabel, coreKindLabel, isPolicyObservation, isSettingsOverview } from '../../src/overview.js';
import {
  fallbackSnapshot, isCount, isDesktopSnapshot, isTimestamp, normalizeShellView, unreadableSnapshot,
} from '../../src/records.js';
import { isDashboardSessionUrl } from '../../src/session_url.js';
import { GOOD_URL, snapshot } from './fixtures.js';

const app = { id: 'a', name: 'Agent', kind: 'cli', protection: 'protected', detected: true, version: '1.0', lastVerifiedAt: null, detail: '' };
const withoutKey = (record, key) => {
  const copy = { ...record };
  delete copy[key];
  return copy;
};

describe('timestamps and counts', () => {
  it.each([
    ['2026-01-05T10:00:00Z', true],
    ['2026-01-05T10:00:00.123456+02:00', true],
    ['2026-13-45T99:99:99Z', true],
    ['2026-01-05 10:00:00Z', false],
    ['2026-01-05T10:00:00', false],
    ['2026-01-05T10:00:00+0200', false],
    ['2026-01-05t10:00:00Z', false],
    [`2026-01-05T10:00:00.${'1'.repeat(45)}Z`, false],
    [20260105, false],
  ])('timestamp %s -> %s', (value, ok) => expect(isTimestamp(value)).toBe(ok));

  it.each([
    [0, true], [1_000_000_000, true], [1_000_000_001, false], [-1, false], [2.5, false], ['3', false], [NaN, false],
  ])('count %s -> %s', (value, ok) => expect(isCount(value)).toBe(ok));
});

describe('isDesktopSnapshot', () => {
  it.each([
    ['the built-in fallback', fallbackSnapshot, true],
    ['a checking snapshot', snapshot({ status: 'checking' }), true],
    ['a session URL', snapshot({ dashboardSessionUrl: GOOD_URL }), true],
    ['a null session URL', snapshot({ dashboardSessionUrl: null }), false],
    ['a session URL of 2,049 units', snapshot({ dashboardSessionUrl: 'h'.repeat(2049) }), true],
    ['a session URL of 8,192 units', snapshot({ dashboardSessionUrl: 'h'.repeat(8192) }), true],
    ['a session URL of 8,193 units', snapshot({ dashboardSessionUrl: 'h'.repeat(8193) }), false],
    ['another schema', snapshot({ schema: 'tavik-desktop-snapshot.v2' }), false],
    ['an unknown status', snapshot({ status: 'booting' }), false],
    ['coreVersion absent', withoutKey(snapshot(), 'coreVersion'), false],
    ['daemonRunning as 0', snapshot({ daemonRunning: 0 }), false],
    ['an app with a null version', snapshot({ apps: [app] }), true],
    ['an app without version', snapshot({ apps: [withoutKey(app, 'version')] }), false],
    ['pending approvals at the bound', snapshot({ approvals: { pending: 1_000_000_000, resolvedToday: 0, oldestPendingAt: null } }), true],
    ['pending approvals past the bound', snapshot({ approvals: { pending: 1_000_000_001, resolvedToday: 0, oldestPendingAt: null } }), false],
    ['cloud without a policy hash', snapshot({ cloud: { ...fallbackSnapshot.cloud } }), true],
    ['cloud with a 257-unit policy hash', snapshot({ cloud: { ...fallbackSnapshot.cloud, policyBundleHash: 'x'.repeat(257) } }), false],
    ['a Core update status no screen knows', snapshot({ coreUpdate: { ...fallbackSnapshot.coreUpdate, status: 'w'.repeat(256) } }), true],
    ['a Core update status without lastUpdatedAt', snapshot({ coreUpdate: withoutKey(fallbackSnapshot.coreUpdate, 'lastUpdatedAt') }), false],
    ['a message of 2,049 units', snapshot({ message: 'm'.repeat(2049) }), false],
    ['an emoji message counted in UTF-16 units', snapshot({ message: '😀'.repeat(1025) }), false],
    ['an array', [], false],
    ['null', null, false],
  ])('%s', (_, value, ok) => expect(isDesktopSnapshot(value)).toBe(ok));

  it('gives the unreadable snapshot the current time, not the epoch', () => {
    const made = unreadableSnapshot(Date.parse('2026-03-01T12:00:00.000Z'));
    expect(made.checkedAt).toBe('2026-03-01T12:00:00.000Z');
    expect(made.status).toBe('runtime_unavailable');
    expect(isDesktopSnapshot(made)).toBe(true);
  });
});

describe('isDashboardSessionUrl', () => {
  it.each([
    [GOOD_URL, true],
    ['http://127.0.0.1:43117?desktop_embed=1#tavik-token=tvs1.x', true],
    ['http://localhost:43117/?desktop_embed=1#tavik-token=tvs1.x', false],
    ['http://127.0.0.1/?desktop_embed=1#tavik-token=tvs1.x', false],
    ['http://127.0.0.1:80/?desktop_embed=1#tavik-token=tvs1.x', false],
    ['https://127.0.0.1:43117/?desktop_embed=1#tavik-token=tvs1.x', false],
    ['http://user:pw@127.0.0.1:43117/?desktop_embed=1#tavik-token=tvs1.x', false],
    ['http://127.0.0.1:43117/dashboard?desktop_embed=1#tavik-token=tvs1.x', false],
    ['http://127.0.0.1:43117/?desktop_embed=1&x=2#tavik-token=tvs1.x', false],
    ['http://127.0.0.1:43117/?desktop_embed=1&desktop_embed=1#tavik-token=tvs1.x', false],
    ['http://127.0.0.1:43117/?desktop_embed=true#tavik-token=tvs1.x', false],
    ['http://127.0.0.1:43117/?desktop_embed=1#tavik-token=tvs1.x&y=1', false],
    ['http://127.0.0.1:43117/?desktop_embed=1#tavik-token=tvs2.x', false],
    ['http://127.0.0.1:43117/?desktop_embed=1#?tavik-token=tvs1.x', false],
    ['http://127.0.0.1:43117/??desktop_embed=1#tavik-token=tvs1.x', false],
    ['http://127.0.0.1:43117/?desktop_embed=1', false],
    [`http://127.0.0.1:43117/?desktop_embed=1#tavik-token=tvs1.${'t'.repeat(4091)}`, true],
    [`http://127.0.0.1:43117/?desktop_embed=1#tavik-token=tvs1.${'t'.repeat(4092)}`, false],
    [`${GOOD_URL}&pad=${'p'.repeat(8192)}`, false],
    ['not a url', false],
    [null, false],
  ])('%s -> %s', (value, ok) => expect(isDashboardSessionUrl(value)).toBe(ok));
});

describe('settings overview and policy observation', () => {
  const observation = {
    contractVersion: 'tavik-desktop-bootstrap.v1', sampleAgeSeconds: null, liveStatusSupported: true,
    runtimeState: 'ready', protectionState: 'protected', cloudState: 'connected', receivedEvidence: 'reported', appliedEvidence: 'unknown',
  };
  const overview = {
    appVersion: '3.0.96', desktopChannel: 'stable', coreKind: 'bundled', coreChannel: 'stable', platform: 'linux',
    architecture: 'x86_64', coreChannelFollowsPreference: true, coreVersion: '3.1.0', lastSupportCode: null,
    policyObservation: observation, notificationPermission: 'granted', preferences: {}, coreUpdate: {}, desktopUpdate: [],
  };
  it.each([
    ['a full overview', overview, true],
    ['no notification permission key', withoutKey(overview, 'notificationPermission'), true],
    ['a null notification permission', { ...overview, notificationPermission: null }, false],
    ['no coreVersion', withoutKey(overview, 'coreVersion'), true],
    ['no appVersion', withoutKey(overview, 'appVersion'), false],
    ['null preferences', { ...overview, preferences: null }, false],
    ['an observation still checking', { ...overview, policyObservation: { ...observation, runtimeState: 'checking' } }, false],
  ])('%s', (_, value, ok) => expect(isSettingsOverview(value)).toBe(ok));

  it.each([
    [{ ...observation, sampleAgeSeconds: 12 }, true],
    [{ ...observation, sampleAgeSeconds: -1 }, false],
    [withoutKey(observation, 'sampleAgeSeconds'), false],
    [withoutKey(observation, 'appliedEvidence'), false],
  ])('observation %#', (value, ok) => expect(isPolicyObservation(value)).toBe(ok));
});

describe('words and labels', () => {
  it.each([['settings', 'settings'], ['diagnostics', 'diagnostics'], ['help', 'startup'], [null, 'startup']])(
    'shell view %s -> %s', (value, word) => expect(normalizeShellView(value)).toBe(word));
  it.each([['bundled', 'Built in'], ['managed', 'Managed by this app'], ['external', 'Installed separately'],
    ['override', 'Developer override'], ['toString', 'Not detected yet'], [undefined, 'Not detected yet']])(
    'core kind %s -> %s', (kind, label) => expect(coreKindLabel(kind)).toBe(label));
  it.each([['stable', 'Stable'], ['beta', 'Beta'], ['alpha', 'Beta'], ['nightly', 'Unknown']])(
    'channel %s -> %s', (channel, label) => expect(channelLabel(channel)).toBe(label));
});
