import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  downloadPageMessage, fetchSnapshot, friendlyMessage, invokeCommand, listenToEvent, readShellView,
} from '../../src/bridge.js';
import { readSettingsOverview, runNotificationAction } from '../../src/overview.js';
import { installBridge, removeBridge, snapshot } from './fixtures.js';

afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

describe('friendlyMessage', () => {
  const FALLBACK = 'Desktop could not start another Core update.';
  it.each([
    ['A Core update is already in progress.', 'A Core update is already in progress.'],
    ['A Core update is still in progress.', 'A Core update is still in progress.'],
    ['An update is in progress. The dashboard opens when it finishes.', 'An update is in progress. The dashboard opens when it finishes.'],
    ['Desktop could not start a Core update.', 'Desktop could not start a Core update. Try again.'],
    ['The operating system could not start the default browser.', 'Your browser could not be opened. Check your default browser in system settings, then try again.'],
    ['The operating system rejected opening this link in the default browser.', 'Your browser could not open the link. Check your default browser in system settings, then try again.'],
    [new Error('Desktop could not start a Core update.'), 'Desktop could not start a Core update. Try again.'],
    ['curl: (7) Failed to connect to 127.0.0.1 port 4711', FALLBACK],
    ['a core update is already in progress.', FALLBACK],
    [new Error('ENOENT: /home/user/.local/share/x'), FALLBACK],
    [{ message: 'A Core update is already in progress.' }, FALLBACK],
    [undefined, FALLBACK],
    [42, FALLBACK],
  ])('%s', (rejection, shown) => expect(friendlyMessage(rejection, FALLBACK)).toBe(shown));

  it('names the download page when the browser text is unknown', () => {
    expect(downloadPageMessage('spawn failed')).toBe('The Desktop download page could not be opened. Check your default browser and try again.');
  });
});

describe('commands', () => {
  it('rejects, rather than throws, without a bridge', async () => {
    await expect(invokeCommand('desktop_get_snapshot')).rejects.toThrow('not available');
  });

  it('sends an empty argument object when none is given', async () => {
    const bridge = installBridge({ desktop_get_shell_view: () => Promise.resolve('help') });
    await expect(readShellView()).resolves.toBe('startup');
    expect(bridge.log).toEqual([{ name: 'desktop_get_shell_view', args: {} }]);
  });

  it.each([
    ['an invalid snapshot', () => Promise.resolve({ ...snapshot(), status: 'bogus' })],
    ['a rejected read', () => Promise.reject('daemon down')],
    ['a non-object reply', () => Promise.resolve('ready')],
  ])('turns %s into the unreadable snapshot with the current time', async (_, reply) => {
    vi.useFakeTimers({ now: Date.parse('2026-05-01T08:00:00.000Z') });
    installBridge({ desktop_get_snapshot: reply });
    const got = await fetchSnapshot();
    expect(got.message).toBe('The local QEN Tavik runtime did not return a valid Desktop snapshot.');
    expect(got.checkedAt).toBe('2026-05-01T08:00:00.000Z');
  });

  it('passes a valid snapshot through unchanged', async () => {
    const valid = snapshot();
    installBridge({ desktop_get_snapshot: () => Promise.resolve(valid) });
    await expect(fetchSnapshot()).resolves.toBe(valid);
  });

  it('refuses a settings overview without appVersion', async () => {
    installBridge({ desktop_get_settings_overview: () => Promise.resolve({ desktopChannel: 'stable' }) });
    await expect(readSettingsOverview()).rejects.toThrow('Desktop could not read its settings.');
  });

  it.each([
    ['a text', 'done', null],
    ['ok as a string', { ok: 'true', message: '' }, null],
    ['a full reply with extra keys', { ok: true, message: 'Sent.', extra: 1 }, { ok: true, message: 'Sent.' }],
  ])('checks a notification reply: %s', async (_, reply, expected) => {
    installBridge({ desktop_test_notification: () => Promise.resolve(reply) });
    const pending = runNotificationAction('desktop_test_notification');
    if (expected) await expect(pending).resolves.toEqual(expected);
    else await expect(pending).rejects.toThrow('Desktop could not confirm the notification action.');
  });
});

describe('events', () => {
  it('subscribes for any target and delivers the event object', async () => {
    const bridge = installBridge();
    const seen = [];
    await listenToEvent('desktop-shell-view', (event) => seen.push(event));
    expect(bridge.log[0]).toEqual({
      name: 'plugin:event|listen',
      args: { event: 'desktop-shell-view', target: { kind: 'Any' }, handler: expect.any(Number) },
    });
    bridge.emit('desktop-shell-view', 'settings');
    expect(seen).toEqual([{ event: 'desktop-shell-view', id: expect.any(Number), payload: 'settings' }]);
  });

  it('removes the page listener before the unlisten command and drops later deliveries', async () => {
    const bridge = installBridge();
    const seen = [];
    const stop = await listenToEvent('desktop-self-update', (event) => seen.push(event.payload));
    const handlerId = bridge.log[0].args.handler;
    await stop();
    const order = bridge.log.slice(1).map((entry) => entry.name);
    expect(order).toEqual(['unregisterListener', 'plugin:event|unlisten', 'unregisterCallback']);
    bridge.deliverTo(handlerId, { event: 'desktop-self-update', id: 1, payload: 'late' });
    expect(seen).toEqual([]);
  });

  it('keeps a throwing handler away from the native caller', async () => {
    const bridge = installBridge();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    await listenToEvent('desktop-update-session', () => {
      throw new TypeError('boom');
    });
    expect(() => bridge.emit('desktop-update-session', null)).not.toThrow();
    spy.mockRestore();
  });

  it('rejects and releases the callback when the listen command fails', async () => {
    const bridge = installBridge({ 'plugin:event|listen': () => Promise.reject('not allowed') });
    await expect(listenToEvent('desktop-shell-view', () => {})).rejects.toBe('not allowed');
    expect(bridge.callbackCount()).toBe(0);
  });
});
