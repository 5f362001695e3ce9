// Page entry: opens the root's event subscriptions at once, then renders the interface root into
// the page's root element.

// First, so the subscriptions go out before React itself is evaluated.
import './early.js';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { InterfaceRoot } from './root.jsx';
import './styles.css';

export const MISSING_ROOT_MESSAGE = 'QEN Tavik Desktop root element is missing';

const element = document.getElementById('root');
if (!element) throw new Error(MISSING_ROOT_MESSAGE);
createRoot(element).render(
  <StrictMode>
    <InterfaceRoot />
  </StrictMode>,
);
