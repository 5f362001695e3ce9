// The interface's one top component. Owns the snapshot store, the start-up run and its outcome,
// the update session, the Desktop update status and the shell view, and picks the screen from
// them. Every effect undoes itself on unmount; no state changes once the root is gone.
// Pushed values are read defensively: a malformed event payload is ignored, never rendered.

import { lazy, useCallback, useEffect, useRef, useState } from 'react';
import {
  COMMANDS, EVENTS, TEXT_WINDOW_COULD_NOT_OPEN, eventPayload, fetchSnapshot, friendlyMessage,
  invokeCommand, listenToEvent, readShellView,
} from './bridge.js';
import { idleSelfUpdateStatus, idleUpdateSession, isPlainRecord, normalizeShellView } from './records.js';
import { checkingSnapshot, SnapshotStore } from './snapshot_store.js';
import { initialStartupProgress } from './progress.js';
import { isCoreUpdatePromptDue, isSelfUpdateNoticeDue, isSessionVisible } from './screens/prompt_rules.js';
import { LazyScreen } from './screens/screen_boundary.jsx';
import { SelfUpdatePrompt, StartupScreen } from './screens/startup_screen.jsx';

// Screens the window needs only now and then load on first use, keeping the start-up script small:
// the start-up screen is the only one drawn at once. The update and recovery screens bring the
// actions of their own buttons.
const UpdateScreen = lazy(() => import('./screens/update_screen.jsx'));
const RecoveryScreen = lazy(() => import('./screens/recovery_screen.jsx'));

// The start-up run is asked for at once, in parallel with the first render; see engine.js.
const engine = import('./engine.js');
const SettingsScreen = lazy(() => import('./screens/settings_screen.jsx'));
const DiagnosticsScreen = lazy(() => import('./screens/diagnostics_screen.jsx'));

export const ROOT_TIMING = Object.freeze({ clockTickMs: 250, retryLockoutMs: 30_000 });

const NOT_READY_TEXT = 'QEN Tavik is not ready to open yet. Try Open dashboard again in a moment.';

const navigate = (url) => invokeCommand(COMMANDS.navigateToDashboard, { url });
const waitForDashboardUrl = (...args) => engine.then((loaded) => loaded.waitForDashboardUrl(...args));

// Subscribe, then fetch the current value; a fetched value never overrides an event that came
// first. A subscription that cannot be made counts like a rejected fetch: the default applies.
// `accept` answers whether a value was usable; unusable pushes are dropped.
export function subscribeThenFetch(event, fetchValue, fallback, accept) {
  let gone = false;
  let eventArrived = false;
  let unsubscribe = null;
  const applyFetched = (value) => {
    if (gone || eventArrived) return;
    if (!accept(value)) accept(fallback);
  };
  listenToEvent(event, (delivered) => {
    if (gone) return;
    if (accept(eventPayload(delivered))) eventArrived = true;
  }).then(
    (stop) => {
      if (gone) {
        stop().catch(() => {});
        return;
      }
      unsubscribe = stop;
      Promise.resolve()
        .then(fetchValue)
        .then(applyFetched, () => applyFetched(fallback));
    },
    () => applyFetched(fallback),
  );
  return () => {
    gone = true;
    unsubscribe?.().catch(() => {});
  };
}

function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// Busy flags as state for drawing and as a ref for the skip rules, so a second press in the
// same turn is skipped too.
function useBusyFlags(alive) {
  const [flags, setFlags] = useState({});
  const ref = useRef({});
  const set = useCallback((name, value) => {
    ref.current = { ...ref.current, [name]: value };
    if (alive.current) setFlags(ref.current);
  }, [alive]);
  const anyOf = useCallback((names) => names.some((name) => ref.current[name]), []);
  return { flags, set, anyOf };
}

export function useSnapshotStore() {
  const alive = useAlive();
  const [initial] = useState(() => checkingSnapshot());
  const [snapshot, setSnapshot] = useState(initial);
  const [notice, setNoticeState] = useState(null);
  const storeRef = useRef(null);
  if (!storeRef.current) {
    storeRef.current = new SnapshotStore({
      fetchSnapshot,
      repairRuntime: () => invokeCommand(COMMANDS.repairCoreRuntime),
      applySnapshot: (next) => {
        if (alive.current) setSnapshot(next);
      },
    }, initial);
  }
  const store = storeRef.current;
  const setNotice = useCallback((next) => {
    if (alive.current) setNoticeState(next);
  }, [alive]);
  const completeAction = useCallback(async (operation, options = {}) => {
    const reply = await store.completeAction(operation);
    const quiet = reply.ok === true && options.noticeOnSuccess === false;
    if (!quiet && reply.message.trim() !== '') setNotice({ ok: reply.ok, message: reply.message });
    return reply;
  }, [store, setNotice]);
  return { store, snapshot, refresh: store.refresh, repairRuntime: store.repairRuntime, notice, setNotice, completeAction };
}

export function useShellView() {
  const alive = useAlive();
  const [view, setView] = useState('startup');
  const [ready, setReady] = useState(false);
  useEffect(() => subscribeThenFetch(EVENTS.shellView, readShellView, 'startup', (value) => {
    if (!alive.current) return false;
    setView(normalizeShellView(value));
    setReady(true);
    return true;
  }), [alive]);
  const showView = useCallback((word) => {
    setView(word);
    invokeCommand(COMMANDS.setShellView, { view: word }).catch(() => {});
  }, []);
  return { view, ready, showView };
}

export function useSelfUpdateStatus() {
  const alive = useAlive();
  const [selfUpdate, setSelfUpdate] = useState(idleSelfUpdateStatus);
  const accept = useCallback((value) => {
    if (!isPlainRecord(value) || !alive.current) return false;
    setSelfUpdate(value);
    return true;
  }, [alive]);
  useEffect(() => subscribeThenFetch(EVENTS.selfUpdate, () => invokeCommand(COMMANDS.getSelfUpdate),
    idleSelfUpdateStatus, accept), [accept]);
  const restartToUpdate = useCallback(() => {
    invokeCommand(COMMANDS.applySelfUpdate).catch(() => {});
  }, []);
  const postponeSelfUpdate = useCallback(() => {
    invokeCommand(COMMANDS.dismissSelfUpdate).then(accept, () => {});
  }, [accept]);
  return { selfUpdate, restartToUpdate, postponeSelfUpdate };
}

export function InterfaceRoot() {
  const alive = useAlive();
  const { store, snapshot, refresh, notice, setNotice, completeAction } = useSnapshotStore();
  const { view, ready, showView } = useShellView();
  const { selfUpdate, restartToUpdate, postponeSelfUpdate } = useSelfUpdateStatus();
  const { flags, set: setBusy, anyOf: anyBusy } = useBusyFlags(alive);

  const [progress, setProgress] = useState(() => initialStartupProgress(Date.now()));
  const [outcome, setOutcome] = useState(null);
  const [clock, setClock] = useState(() => Date.now());
  const [lastRetry, setLastRetry] = useState(null);
  const [settled, setSettled] = useState(false);
  const [session, setSession] = useState(idleUpdateSession);
  const [sessionKnown, setSessionKnown] = useState(false);
  const [corePromptDismissed, setCorePromptDismissed] = useState(false);

  const run = useRef({ number: 0, cancel: null });
  const lastRecorded = useRef(null);
  const latest = useRef({});
  latest.current = { progress, clock, snapshot };

  const acceptSession = useCallback((value) => {
    if (!isPlainRecord(value) || !alive.current) return false;
    setSession(value);
    setSessionKnown(true);
    return true;
  }, [alive]);

  useEffect(() => subscribeThenFetch(EVENTS.updateSession, () => invokeCommand(COMMANDS.getUpdateSession),
    idleUpdateSession, acceptSession), [acceptSession]);

  const beginStartupRun = useCallback(() => {
    run.current.cancel?.();
    const number = run.current.number + 1;
    const controller = new AbortController();
    const startedAt = Date.now();
    setProgress(initialStartupProgress(startedAt));
    setClock(startedAt);
    setOutcome(null);
    setSettled(false);
    setBusy('openingBrowser', false);
    setBusy('revealingLog', false);
    setNotice(null);
    const current = () => alive.current && !controller.signal.aborted && run.current.number === number;
    const timer = setTimeout(() => {
      engine.then(({ runStartup }) => runStartup(controller.signal, store.refresh, store.repairRuntime, navigate, (next) => {
        if (current()) setProgress(next);
      })).then((result) => {
        if (!current() || result.kind === 'cancelled') return;
        setOutcome(result);
        setClock(Date.now());
      }, (error) => console.error('The start-up run could not be loaded', error));
    }, 0);
    const cancel = () => {
      clearTimeout(timer);
      controller.abort();
    };
    run.current = { number, cancel };
    return cancel;
  }, [alive, setBusy, setNotice, store]);

  const sessionVisible = isSessionVisible(session);

  useEffect(() => {
    if (sessionKnown && !sessionVisible && ready && view === 'startup') {
      beginStartupRun();
    } else {
      run.current.cancel?.();
    }
    return () => run.current.cancel?.();
  }, [sessionKnown, sessionVisible, ready, view, beginStartupRun]);

  useEffect(() => {
    if (settled) return undefined;
    const id = setInterval(() => {
      if (alive.current) setClock(Date.now());
    }, ROOT_TIMING.clockTickMs);
    return () => clearInterval(id);
  }, [settled, alive]);

  useEffect(() => {
    if (outcome?.kind !== 'navigated') return undefined;
    const controller = new AbortController();
    engine.then(({ reassertDashboard }) => reassertDashboard(refresh, navigate, controller.signal)).then((result) => {
      if (result === 'exhausted' && !controller.signal.aborted && alive.current) setSettled(true);
    }, () => {});
    return () => controller.abort();
  }, [outcome, refresh, alive]);

  useEffect(() => {
    if (outcome?.kind !== 'recovery') return undefined;
    if (lastRecorded.current !== outcome) {
      lastRecorded.current = outcome;
      const { progress: p, clock: c, snapshot: s } = latest.current;
      engine.then(({ startupOutcomeRecord }) => invokeCommand(COMMANDS.recordStartupOutcome, startupOutcomeRecord(outcome, c - p.startedAt, s)))
        .catch(() => {});
    }
    const controller = new AbortController();
    engine.then(({ watchForRecovery }) => watchForRecovery(refresh, navigate, controller.signal)).then((result) => {
      if (result !== 'navigated' || controller.signal.aborted || !alive.current) return;
      setOutcome((held) => (held?.kind === 'recovery' ? { kind: 'navigated' } : held));
    }, () => {});
    return () => controller.abort();
  }, [outcome, refresh, alive]);

  // Runs an action unless one of `skip` is busy, holding `flag` while it runs.
  const exclusive = (flag, skip, body) => async () => {
    if (anyBusy(skip)) return;
    setBusy(flag, true);
    try {
      await body();
    } finally {
      setBusy(flag, false);
    }
  };

  const openFromStartup = exclusive('openingBrowser', ['openingBrowser', 'revealingLog'], async () => {
    try {
      const found = await waitForDashboardUrl(refresh);
      if (found.kind !== 'ready') {
        setNotice({ ok: false, message: NOT_READY_TEXT });
        return;
      }
      await completeAction(() => navigate(found.url), { noticeOnSuccess: false });
    } catch (failure) {
      setNotice({ ok: false, message: friendlyMessage(failure, TEXT_WINDOW_COULD_NOT_OPEN) });
    }
  });

  const recoveryHeld = outcome?.kind === 'recovery' ? outcome : null;
  const recoverySnapshot = recoveryHeld?.snapshot ?? snapshot;
  // What the update and recovery screens and the Core update card build their buttons' actions from.
  const actions = { exclusive, completeAction, refresh, setNotice, acceptSession, navigate, waitForDashboardUrl };

  const onRetryStartup = () => {
    setLastRetry(Date.now());
    beginStartupRun();
  };
  const onOpenSettings = () => showView('settings');
  const onCloseNotice = () => setNotice(null);

  const elapsedMs = Math.max(0, clock - progress.startedAt);
  const retryAvailable = lastRetry === null || clock - lastRetry >= ROOT_TIMING.retryLockoutMs;
  const selfUpdateDue = isSelfUpdateNoticeDue(selfUpdate);
  const selfUpdateStack = selfUpdateDue ? (
    <div className="update-notice-stack">
      <SelfUpdatePrompt status={selfUpdate} onRestartToUpdate={restartToUpdate} onLater={postponeSelfUpdate} />
    </div>
  ) : null;

  if (sessionVisible) {
    return (
      <LazyScreen key="update">
        <UpdateScreen
          actions={actions}
          session={session}
          notice={notice}
          continuing={Boolean(flags.continuing)}
          retrying={Boolean(flags.retrying)}
          openingDesktopRelease={Boolean(flags.openingDesktopRelease)}
          revealingLog={Boolean(flags.revealingLog)}
          onCloseNotice={onCloseNotice}
          onOpenSettings={onOpenSettings}
        />
      </LazyScreen>
    );
  }
  if (view === 'settings') {
    return (
      <LazyScreen key="settings">
        <SettingsScreen onBack={() => showView('startup')} onOpenDiagnostics={() => showView('diagnostics')} />
        {selfUpdateStack}
      </LazyScreen>
    );
  }
  if (view === 'diagnostics') {
    return (
      <LazyScreen key="diagnostics">
        <DiagnosticsScreen onBack={() => showView('settings')} />
        {selfUpdateStack}
      </LazyScreen>
    );
  }
  if (recoveryHeld) {
    return (
      <LazyScreen key="recovery">
        <RecoveryScreen
          actions={actions}
          recovery={recoveryHeld}
          snapshot={recoverySnapshot}
          elapsedMs={elapsedMs}
          retryAvailable={retryAvailable}
          openingBrowser={Boolean(flags.openingBrowser)}
          revealingLog={Boolean(flags.revealingLog)}
          notice={notice}
          selfUpdate={selfUpdate}
          onRetryStartup={onRetryStartup}
          onCloseNotice={onCloseNotice}
          onOpenSettings={onOpenSettings}
          onRestartToUpdate={restartToUpdate}
          onPostponeSelfUpdate={postponeSelfUpdate}
        />
      </LazyScreen>
    );
  }
  const coreUpdatePrompt = isCoreUpdatePromptDue(session, snapshot.coreUpdate, corePromptDismissed, snapshot.coreVersion)
    ? { busy: Boolean(flags.coreUpdateStarting), actions, onNotNow: () => setCorePromptDismissed(true) }
    : null;
  const selfUpdatePrompt = selfUpdateDue
    ? { status: selfUpdate, onRestartToUpdate: restartToUpdate, onLater: postponeSelfUpdate }
    : null;
  return (
    <StartupScreen
      progress={progress}
      elapsedMs={elapsedMs}
      settled={settled}
      openingBrowser={Boolean(flags.openingBrowser)}
      notice={notice}
      onOpenDashboard={openFromStartup}
      onOpenSettings={onOpenSettings}
      onCloseNotice={onCloseNotice}
      coreUpdatePrompt={coreUpdatePrompt}
      selfUpdatePrompt={selfUpdatePrompt}
    />
  );
}
