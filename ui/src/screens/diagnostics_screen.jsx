// The diagnostics screen: the Core's built-in checks, the update check, the logs folder and a
// plain-text summary for support. Its actions live in settings_logic.js.

import { createDiagnosticsModel } from './settings_logic.js';
import { BrandRow, Icon } from './shared.jsx';
import { useScreenModel } from './screen_model.js';

export function DiagnosticsScreen({ onBack }) {
  const [state, actions] = useScreenModel(() => createDiagnosticsModel(), (a) => a.read());
  const { overview, result, running, checking, logsOpening, feedback } = state;
  return (
    <main className="onboarding-shell shell-page">
      <BrandRow />
      <section className="onboarding-card shell-settings-card">
        <div className="shell-page-header">
          <button type="button" className="text-button shell-back-button" onClick={onBack}>← Back to settings</button>
          <h1>Diagnostics</h1>
          <p>Run the built-in checks to see if everything on this computer is healthy.</p>
        </div>
        <div className="shell-doctor-block">
          <button type="button" className="primary-button" onClick={actions.runChecks} disabled={running}>
            {running ? <Icon name="refresh" className="spin" /> : <Icon name="diagnostics" />}
            <span>{running ? 'Running checks…' : 'Run checks'}</span>
          </button>
          <div className="shell-doctor-slot" aria-live="polite">
            {result ? (
              <div className={`shell-doctor-result ${result.ok ? 'pass' : 'fail'}`} role="status">
                <Icon name={result.ok ? 'check' : 'warning'} />
                <div>
                  <strong>{result.ok ? 'Everything looks healthy' : 'Something needs attention'}</strong>
                  <p>{result.message}</p>
                </div>
              </div>
            ) : null}
          </div>
        </div>
        <section className="shell-settings-group" aria-labelledby="diagnostics-more-heading">
          <h2 id="diagnostics-more-heading">More help</h2>
          <div className="shell-help-actions">
            <button type="button" className="secondary-button" onClick={actions.checkForUpdates} disabled={checking}>
              <Icon name="refresh" className={checking ? 'spin' : undefined} />
              <span>{checking ? 'Checking…' : 'Check for updates now'}</span>
            </button>
            <button type="button" className="secondary-button" onClick={actions.showLogsFolder} disabled={logsOpening}>
              <Icon name="external" /><span>{logsOpening ? 'Opening…' : 'Show logs folder'}</span>
            </button>
            <button type="button" className="secondary-button" onClick={actions.copySummary} disabled={!overview}>
              <Icon name="evidence" /><span>Copy diagnostics summary</span>
            </button>
            <button type="button" className="secondary-button" onClick={actions.reportIssue}>
              <Icon name="external" /><span>Report an issue</span>
            </button>
          </div>
          <p className="shell-feedback" aria-live="polite">{feedback}</p>
          <p className="shell-privacy-note">
            The summary only includes version numbers, the update channel, your platform name, and the last support code. Logs stay on this computer and nothing is sent anywhere.
          </p>
        </section>
      </section>
    </main>
  );
}

export default DiagnosticsScreen;
