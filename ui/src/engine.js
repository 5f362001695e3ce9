// The start-up run and the loops that keep pointing the window at the dashboard, as one file of
// their own: the start-up script asks for it as soon as it runs (root.jsx), so the screen is drawn
// without waiting for it, and it is there by the time the first run starts.

export { runStartup, startupOutcomeRecord } from './startup.js';
export { reassertDashboard, waitForDashboardUrl, watchForRecovery } from './timing.js';
