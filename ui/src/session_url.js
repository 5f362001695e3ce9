// The one dashboard address the window may be pointed at: the loopback dashboard the Core hands
// out for this window. Only the start-up run and its loops check it, so it loads with them.

import { SESSION_URL_MAX } from './records.js';

export const SESSION_TOKEN_PREFIX = 'tvs1';

// Form-decoded pairs of a query or fragment (without its "?" or "#"), repeated keys counted. The
// text is read as it stands: URLSearchParams would drop a leading "?" ("#?tavik-token=..."), which
// the native side refuses; a leading "&" only adds an empty pair, which is skipped.
const formPairs = (text) => [...new URLSearchParams(`&${text}`)];

// Accepts only the loopback dashboard address the Core hands out for this window.
export function isDashboardSessionUrl(value) {
  if (typeof value !== 'string' || value.length < 1 || value.length > SESSION_URL_MAX) return false;
  let url;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || url.port === '') return false;
  if (url.username !== '' || url.password !== '' || url.pathname !== '/') return false;
  const query = formPairs(url.search.slice(1));
  if (query.length !== 1 || query[0][0] !== 'desktop_embed' || query[0][1] !== '1') return false;
  const fragment = formPairs(url.hash.slice(1));
  if (fragment.length !== 1 || fragment[0][0] !== 'tavik-token') return false;
  const token = fragment[0][1];
  return token.startsWith(`${SESSION_TOKEN_PREFIX}.`) && token.length <= 4096;
}
