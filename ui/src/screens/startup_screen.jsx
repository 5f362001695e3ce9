// The screen shown while the start-up run works, and once it has navigated.

import { lazy } from 'react';
import { formatElapsed } from '../progress.js';
import { LazyScreen } from './screen_boundary.jsx';
import { BrandRow, clampPercent, Icon, NoticeBanner, ProgressTrack, SettingsShortcut } from './shared.jsx';

// The update cards show only once start-up has settled, so their file loads then.
export const CoreUpdatePrompt = lazy(() => import('./prompts.jsx').then((m) => ({ default: m.CoreUpdatePrompt })));
export const SelfUpdatePrompt = lazy(() => import('./prompts.jsx').then((m) => ({ default: m.SelfUpdatePrompt })));

export function stageLabel(stage) {
  if (stage === 'opening' || stage === 'complete') return 'Opening your dashboard';
  if (stage === 'repairing') return 'Using the built-in copy';
  if (stage === 'verifying') return 'Almost ready';
  return 'Getting ready';
}

export function StartupScreen({
  progress, elapsedMs, settled, openingBrowser, notice, onOpenDashboard, onOpenSettings, onCloseNotice,
  coreUpdatePrompt, selfUpdatePrompt,
}) {
  const percent = Math.round(clampPercent(progress.percent));
  const prompts = settled ? [coreUpdatePrompt, selfUpdatePrompt].filter(Boolean) : [];
  return (
    <main className="onboarding-shell" aria-live="polite" aria-busy={!settled}>
      <SettingsShortcut onOpenSettings={onOpenSettings} />
      <BrandRow />
      <section className="onboarding-card startup-card" role="status">
        <div className="onboarding-art startup-art">
          {settled ? <Icon name="check" /> : <Icon name="refresh" className="spin" />}
        </div>
        <h1>{progress.title}</h1>
        <p>{progress.detail}</p>
        <p className="startup-elapsed" role="status">{`${formatElapsed(elapsedMs)} elapsed`}</p>
        <div className="startup-progress-block">
          <div className="startup-progress-labels">
            <span>{stageLabel(progress.stage)}</span>
            <span>{`${percent}%`}</span>
          </div>
          <ProgressTrack percent={progress.percent} />
        </div>
        {settled ? (
          <div className="onboarding-actions startup-actions">
            <button type="button" className="primary-button" onClick={onOpenDashboard} disabled={openingBrowser}>
              {openingBrowser ? <Icon name="refresh" className="spin" /> : <Icon name="external" />}
              <span>{openingBrowser ? 'Opening…' : 'Open QEN Tavik'}</span>
            </button>
          </div>
        ) : null}
        <p className="startup-footnote">Setup never needs a password or code.</p>
      </section>
      <NoticeBanner notice={notice} onClose={onCloseNotice} />
      {prompts.length > 0 ? (
        <div className="update-notice-stack">
          <LazyScreen quiet>
            {coreUpdatePrompt && settled ? <CoreUpdatePrompt {...coreUpdatePrompt} /> : null}
            {selfUpdatePrompt && settled ? <SelfUpdatePrompt {...selfUpdatePrompt} /> : null}
          </LazyScreen>
        </div>
      ) : null}
    </main>
  );
}
