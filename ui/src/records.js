// Validators and built-in records for what native code sends over the bridge.
// The snapshot is checked in full before any use (the settings overview, in overview.js, too);
// every validator is pure, coerces nothing and inspects a value only after its type passed.
// Lengths are JavaScript string lengths (UTF-16 code units).

export const SNAPSHOT_STATUSES = ['checking', 'setup_required', 'ready', 'attention_required', 'runtime_unavailable', 'incompatible'];
const RUNTIME_SOURCES = ['unresolved', 'bundled', 'external', 'adopted_running'];
const PROTECTIONS = ['unknown', 'not_configured', 'partial', 'protected', 'degraded'];
const APP_KINDS = ['cli', 'editor', 'desktop', 'hosted'];
const APP_PROTECTIONS = ['detected', 'protected', 'needs_repair', 'unsupported', 'not_installed'];
const RISKS = ['low', 'medium', 'high', 'critical'];
const SCOPES = ['request', 'artifact', 'publisher', 'workspace', 'harness', 'global'];
const DECISIONS = ['allowed', 'blocked', 'review', 'observed'];
const CLOUD_STATUSES = ['unknown', 'not_connected', 'connected', 'syncing', 'error'];
const UPDATE_CHANNELS = ['stable', 'beta'];
const SHELL_VIEWS = ['startup', 'settings', 'diagnostics'];

const SHORT = 256;
const LONG = 2048;
// The dashboard session address: the snapshot check and the address check take the same length.
export const SESSION_URL_MAX = 8192;
const TIMESTAMP = /^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$/;

export const isPlainRecord = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
export const isBoundedText = (v, n = SHORT) => typeof v === 'string' && v.length <= n;
export const isOptionalText = (v, n = SHORT) => v === null || isBoundedText(v, n);
export const isTimestamp = (v) => typeof v === 'string' && v.length <= 64 && TIMESTAMP.test(v);
export const isOptionalTimestamp = (v) => v === null || isTimestamp(v);
export const isCount = (v) => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 && v <= 1_000_000_000;
export const isWord = (words) => (v) => typeof v === 'string' && words.includes(v);
export const isBoolean = (v) => typeof v === 'boolean';
const isArrayOf = (check) => (v) => Array.isArray(v) && v.every(check);

// Runs the field checks of a record in order; a key that is absent reads as undefined and fails
// every check that does not allow absence.
export const recordOf = (fields) => (v) =>
  isPlainRecord(v) && Object.entries(fields).every(([key, check]) => check(v[key]));

const shortText = (v) => isBoundedText(v, SHORT);
const longText = (v) => isBoundedText(v, LONG);
const optionalShort = (v) => isOptionalText(v, SHORT);
export const absentNullOr = (check) => (v) => v === undefined || v === null || check(v);

export const isProtectedApp = recordOf({
  id: shortText, name: shortText, kind: isWord(APP_KINDS), protection: isWord(APP_PROTECTIONS),
  detected: isBoolean, version: optionalShort, lastVerifiedAt: isOptionalTimestamp, detail: longText,
});
export const isApprovalSummary = recordOf({ pending: isCount, resolvedToday: isCount, oldestPendingAt: isOptionalTimestamp });
export const isApprovalRequest = recordOf({
  id: shortText, harness: shortText, title: longText, summary: longText,
  risk: isWord(RISKS), scope: isWord(SCOPES), createdAt: isTimestamp,
});
export const isReceiptSummary = recordOf({
  total: isCount, blockedToday: isCount, approvedToday: isCount, latestAt: isOptionalTimestamp,
});
export const isReceiptItem = recordOf({
  id: shortText, harness: shortText, decision: isWord(DECISIONS), title: longText, summary: longText,
  createdAt: isTimestamp, verified: isBoolean,
});
export const isCloudSummary = recordOf({
  status: isWord(CLOUD_STATUSES), workspaceName: optionalShort, lastSyncAt: isOptionalTimestamp, detail: longText,
  policyBundleVersion: absentNullOr(shortText), policyBundleHash: absentNullOr(shortText),
  policyRolloutState: absentNullOr(shortText), policySyncError: absentNullOr(shortText),
  appliedRevision: absentNullOr(shortText), policyLastAckAt: absentNullOr(isTimestamp),
});
export const isDesktopPreferences = recordOf({
  launchAtLogin: isBoolean, notifications: isBoolean, hideOnClose: isBoolean, updateChannel: isWord(UPDATE_CHANNELS),
});
export const isCoreUpdateStatus = recordOf({
  status: shortText, message: longText, currentVersion: optionalShort, latestVersion: optionalShort,
  lastCheckedAt: isOptionalTimestamp, lastUpdatedAt: isOptionalTimestamp,
});

export const isDesktopSnapshot = recordOf({
  dashboardSessionUrl: (v) => v === undefined || isBoundedText(v, SESSION_URL_MAX),
  schema: (v) => v === 'tavik-desktop-snapshot.v1',
  status: isWord(SNAPSHOT_STATUSES),
  runtimeSource: isWord(RUNTIME_SOURCES),
  protection: isWord(PROTECTIONS),
  coreVersion: optionalShort,
  message: longText, protectionDetail: longText, supportedCoreRange: longText,
  bundledCore: (v) => v === undefined || isBoolean(v),
  checkedAt: isTimestamp,
  daemonRunning: isBoolean,
  apps: isArrayOf(isProtectedApp),
  pendingApprovals: isArrayOf(isApprovalRequest),
  recentReceipts: isArrayOf(isReceiptItem),
  approvals: isApprovalSummary, receipts: isReceiptSummary, cloud: isCloudSummary,
  preferences: isDesktopPreferences, coreUpdate: isCoreUpdateStatus,
});

export const isShellView = isWord(SHELL_VIEWS);
export const normalizeShellView = (v) => (isShellView(v) ? v : 'startup');

export const fallbackSnapshot = Object.freeze({
  schema: 'tavik-desktop-snapshot.v1',
  status: 'runtime_unavailable',
  coreVersion: null,
  runtimeSource: 'unresolved',
  message: 'QEN Tavik Desktop could not authenticate a compatible local QEN Tavik runtime.',
  checkedAt: new Date(0).toISOString(),
  daemonRunning: false,
  protection: 'unknown',
  protectionDetail: 'Protection state is unavailable. No protected claim is being made.',
  apps: [],
  approvals: { pending: 0, resolvedToday: 0, oldestPendingAt: null },
  pendingApprovals: [],
  receipts: { total: 0, blockedToday: 0, approvedToday: 0, latestAt: null },
  recentReceipts: [],
  cloud: { status: 'unknown', workspaceName: null, lastSyncAt: null, detail: 'Cloud state could not be checked.' },
  preferences: { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'stable' },
  supportedCoreRange: 'Core 3.x, including alpha, beta, rc, dev, and post releases',
  coreUpdate: {
    status: 'idle', message: 'Core alpha updates are checked automatically.', currentVersion: null,
    latestVersion: null, lastCheckedAt: null, lastUpdatedAt: null,
  },
});

export const unreadableSnapshot = (now = Date.now()) => ({
  ...fallbackSnapshot,
  message: 'The local QEN Tavik runtime did not return a valid Desktop snapshot.',
  checkedAt: new Date(now).toISOString(),
});

export const idleUpdateSession = Object.freeze({
  phase: 'idle', channel: 'stable', proofMethod: null, percent: 0, title: '', detail: '',
  currentVersion: null, latestVersion: null, product: 'cli', action: null, error: null,
});

export const idleSelfUpdateStatus = Object.freeze({
  phase: 'idle', currentVersion: '', message: '', latestVersion: null, checkedAt: null, dismissed: false, percent: null,
});
