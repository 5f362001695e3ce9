import { describe, expect, it } from 'vitest';
import { isCoreUpdatePromptDue, isSelfUpdateNoticeDue, isSessionVisible } from '../../src/screens/prompt_rules.js';
import { stageLabel } from '../../src/screens/startup_screen.jsx';

const idle = { phase: 'idle' };
const status = (overrides) => ({ status: 'available', currentVersion: '3.1.0', latestVersion: '3.2.0', ...overrides });

describe('update prompts', () => {
  it.each([
    ['a newer latest version', idle, status({}), false, '3.1.0', true],
    ['the latest version in use', idle, status({ latestVersion: '3.1.0' }), false, '3.1.0', false],
    ['the snapshot version ahead of the status', idle, status({ latestVersion: '3.2.0' }), false, '3.2.0', false],
    ['no snapshot version, status current differs', idle, status({}), false, null, true],
    ['no latest version', idle, status({ latestVersion: null }), false, '3.1.0', false],
    ['an empty latest version', idle, status({ latestVersion: '' }), false, '3.1.0', false],
    ['a Core managed elsewhere', idle, status({ status: 'managed_externally' }), false, '3.1.0', false],
    ['after Not now', idle, status({}), true, '3.1.0', false],
    ['while an update session shows', { phase: 'updating' }, status({}), false, '3.1.0', false],
  ])('Core prompt with %s', (_, session, coreUpdate, dismissed, coreVersion, due) =>
    expect(isCoreUpdatePromptDue(session, coreUpdate, dismissed, coreVersion)).toBe(due));

  it.each([
    [{ phase: 'ready', dismissed: false }, true],
    [{ phase: 'installing', dismissed: false }, true],
    [{ phase: 'ready', dismissed: true }, false],
    [{ phase: 'checking', dismissed: false }, false],
    [null, false],
  ])('Desktop prompt for %j', (selfUpdate, due) => expect(isSelfUpdateNoticeDue(selfUpdate)).toBe(due));

  it.each([
    ['preparing', true], ['awaiting_proof', true], ['updating', true], ['succeeded', true], ['failed', true],
    ['idle', false], ['unknown', false], [undefined, false],
  ])('session phase %s visible: %s', (phase, visible) => expect(isSessionVisible({ phase })).toBe(visible));

  it.each([['opening', 'Opening your dashboard'], ['complete', 'Opening your dashboard'], ['repairing', 'Using the built-in copy'],
    ['verifying', 'Almost ready'], ['checking', 'Getting ready'], ['other', 'Getting ready']])(
    'stage %s is labelled %s', (stage, label) => expect(stageLabel(stage)).toBe(label));
});
