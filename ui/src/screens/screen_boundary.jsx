// A screen that loads on first use: the brand row while its file loads, and a guard for when the
// file cannot be loaded or the screen fails while drawing, so the window says so and offers a
// reload instead of going blank. The failure sticks for as long as the guard stands (a screen
// file that did not load is not fetched again), so the way on is a reload of the window; the
// root keys each screen's guard by the screen, so another screen draws normally.
// A quiet guard stands for a part of a screen (an update card): nothing shows while its file
// loads, and nothing when it cannot be loaded or drawn, so the screen around it carries on.
// Kept small: it is part of the start-up script.

import { Component, Suspense } from 'react';
import { BrandRow } from './shared.jsx';

const loading = (
  <main className="onboarding-shell" aria-busy="true">
    <BrandRow />
  </main>
);

export class LazyScreen extends Component {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  render() {
    const { quiet, children } = this.props;
    if (!this.state.failed) return <Suspense fallback={quiet ? null : loading}>{children}</Suspense>;
    if (quiet) return null;
    return (
      <main className="onboarding-shell" role="alert">
        <BrandRow />
        <section className="onboarding-card startup-card">
          <h1>This screen could not be shown</h1>
          <p>QEN Tavik keeps running. Reload the window to try again.</p>
          <div className="onboarding-actions startup-actions">
            <button className="primary-button" onClick={() => location.reload()}>
              Reload window
            </button>
          </div>
        </section>
      </main>
    );
  }
}
