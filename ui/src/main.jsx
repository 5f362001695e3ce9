// Page entry: renders the interface root into the page's root element.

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
