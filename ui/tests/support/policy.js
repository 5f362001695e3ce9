// The content-security policy the native side sends with every page of the interface.
export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; font-src 'self'; " +
  "connect-src ipc: http://ipc.localhost; frame-src 'none'; object-src 'none'; base-uri 'self'; " +
  "form-action 'none'; media-src 'none'; worker-src 'none'";
