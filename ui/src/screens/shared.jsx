// Pieces every screen shares: the icon set (only the shapes some screen draws), the notice box, the brand row and the settings shortcut.

const ICON_PATHS = {
  settings: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.8v2.4M12 18.8v2.4M4.2 7.5l2.1 1.2M17.7 15.3l2.1 1.2M4.2 16.5l2.1-1.2M17.7 8.7l2.1-1.2" />
      <path d="M12 5.2a6.8 6.8 0 1 0 0 13.6a6.8 6.8 0 1 0 0-13.6z" />
    </>
  ),
  refresh: (
    <>
      <path d="M20 11a8 8 0 0 0-14.3-4.9L4 8" />
      <path d="M4 3.5V8h4.5" />
      <path d="M4 13a8 8 0 0 0 14.3 4.9L20 16" />
      <path d="M20 20.5V16h-4.5" />
    </>
  ),
  check: <path d="M5 12.5l4.5 4.5L19 7.5" />,
  warning: (
    <>
      <path d="M12 3.5L2.8 19.5h18.4z" />
      <path d="M12 10v4.2M12 17h.01" />
    </>
  ),
  external: (
    <>
      <path d="M14 4h6v6M20 4l-9 9" />
      <path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5" />
    </>
  ),
  diagnostics: (
    <>
      <path d="M4 3v18" />
      <path d="M4 13h4l2.5-5 3 9 2.5-4H21" />
    </>
  ),
  evidence: (
    <>
      <path d="M6 3h8l4 4v14H6z" />
      <path d="M14 3v4h4M9 14l2 2 4-4" />
    </>
  ),
};

export function Icon({ name, ...rest }) {
  return (
    <svg
      viewBox="0 0 24 24"
      width="1em"
      height="1em"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      {...rest}
    >
      {ICON_PATHS[name] ?? null}
    </svg>
  );
}

export const clampPercent = (percent) =>
  typeof percent === 'number' && Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0;

// A progress bar whose fill is scaled to percent / 100, the percent limited to 0..100.
export function ProgressTrack({ percent, className = '', label }) {
  const shown = clampPercent(percent);
  return (
    <div
      className={`startup-progress-track${className ? ` ${className}` : ''}`}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(shown)}
      aria-label={label}
    >
      <div className="startup-progress-fill" style={{ transform: `scaleX(${shown / 100})` }} />
    </div>
  );
}

export const hasNoticeText = (notice) =>
  Boolean(notice) && typeof notice.message === 'string' && notice.message.trim() !== '';

export function NoticeBanner({ notice, onClose }) {
  if (!hasNoticeText(notice)) return null;
  return (
    <div className={`notice ${notice.ok ? 'success' : 'error'}`} role="status">
      <div>
        {notice.ok ? <strong>Complete</strong> : null}
        <p>{notice.message}</p>
      </div>
      <button type="button" aria-label="Dismiss notification" onClick={onClose}>
        ×
      </button>
    </div>
  );
}

export function BrandRow() {
  return (
    <div className="onboarding-brand">
      <img src="/brand/qen-logo-whole-dark.png" alt="Quillbrae" />
      <span>Tavik Desktop</span>
    </div>
  );
}

export function SettingsShortcut({ onOpenSettings }) {
  return (
    <button type="button" className="shell-settings-shortcut" aria-label="Open settings" onClick={onOpenSettings}>
      <Icon name="settings" />
    </button>
  );
}
