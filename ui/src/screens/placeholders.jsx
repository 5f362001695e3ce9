// Stand-ins for the update, settings and diagnostics screens, which are built separately.
// They show enough to tell where the window is and keep the way back.

import { BrandRow, NoticeBanner } from './shared.jsx';

const textOf = (v) => (typeof v === 'string' ? v : '');

export function UpdateScreen({ session, notice, onCloseNotice }) {
  return (
    <main className="onboarding-shell">
      <BrandRow />
      <section className="onboarding-card startup-card">
        <h1>{textOf(session.title) || 'Updating QEN Tavik'}</h1>
        <p>{textOf(session.detail)}</p>
      </section>
      <NoticeBanner notice={notice} onClose={onCloseNotice} />
    </main>
  );
}

function ShellPlaceholder({ heading, onBack, backLabel }) {
  return (
    <main className="onboarding-shell shell-page">
      <BrandRow />
      <section className="onboarding-card shell-settings-card">
        <div className="shell-page-header">
          <button type="button" className="text-button shell-back-button" onClick={onBack}>
            {backLabel}
          </button>
          <h1>{heading}</h1>
        </div>
      </section>
    </main>
  );
}

export const SettingsScreen = ({ onBack }) => <ShellPlaceholder heading="Settings" onBack={onBack} backLabel="← Back" />;
export const DiagnosticsScreen = ({ onBack }) => <ShellPlaceholder heading="Diagnostics" onBack={onBack} backLabel="← Back to settings" />;
