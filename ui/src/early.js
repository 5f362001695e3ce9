// Imported first by main.jsx, before React: the root's subscriptions go out while the rest of the
// start-up script is still being evaluated.
import { openSubscriptionsEarly } from './subscriptions.js';

openSubscriptionsEarly();
