// The interface's single holder of the current Desktop snapshot. One read at a time (callers
// share it), one state-changing call at a time, and a read that started before a mutation never
// overwrites what the mutation brought. Never rejects. Every snapshot it makes current has
// passed the snapshot validator, whether fetched or carried in an action reply.

import { TEXT_ACTION_INCOMPLETE, TEXT_ANOTHER_ACTION, TEXT_REPAIR_NOT_STARTED } from './bridge.js';
import { fallbackSnapshot, isDesktopSnapshot, isPlainRecord, unreadableSnapshot } from './records.js';

export const checkingSnapshot = (now = Date.now()) => ({
  ...fallbackSnapshot,
  status: 'checking',
  message: 'Checking the local QEN Tavik runtime.',
  checkedAt: new Date(now).toISOString(),
});

const BUSY_REPLY = Object.freeze({ ok: false, message: TEXT_ANOTHER_ACTION });
const FAILED_REPLY = Object.freeze({
  repair: { ok: false, message: TEXT_REPAIR_NOT_STARTED },
  action: { ok: false, message: TEXT_ACTION_INCOMPLETE },
});

const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

// An action reply in the form the rest of the interface reads: a text message, and a snapshot
// key only when one came (replaced by the unreadable snapshot when it fails validation).
export function normalizeActionReply(reply, failure) {
  if (!isPlainRecord(reply) || typeof reply.ok !== 'boolean') return { ...failure };
  const normal = { ok: reply.ok, message: typeof reply.message === 'string' ? reply.message : '' };
  if (reply.snapshot !== undefined && reply.snapshot !== null) {
    normal.snapshot = isDesktopSnapshot(reply.snapshot) ? reply.snapshot : unreadableSnapshot();
  }
  return normal;
}

export class SnapshotStore {
  constructor(operations, initialSnapshot = checkingSnapshot()) {
    this.operations = operations;
    this.snapshot = initialSnapshot;
    this.generation = 0;
    this.readPromise = null;
    this.mutation = null;
    this.refresh = this.refresh.bind(this);
    this.read = this.read.bind(this);
    this.repairRuntime = this.repairRuntime.bind(this);
    this.completeAction = this.completeAction.bind(this);
  }

  apply(snapshot) {
    this.snapshot = snapshot;
    this.operations.applySnapshot?.(snapshot);
  }

  refresh() {
    if (this.mutation) return this.mutation.promise.then(() => this.snapshot);
    return this.read();
  }

  read() {
    if (this.readPromise) return this.readPromise;
    const generation = this.generation;
    const pending = (async () => {
      await nextTurn();
      if (this.generation !== generation) return this.snapshot;
      let fetched;
      try {
        fetched = await this.operations.fetchSnapshot();
      } catch {
        fetched = unreadableSnapshot();
      }
      if (this.generation === generation) this.apply(isDesktopSnapshot(fetched) ? fetched : unreadableSnapshot());
      return this.snapshot;
    })();
    this.readPromise = pending;
    pending.then(() => {
      if (this.readPromise === pending) this.readPromise = null;
    });
    return pending;
  }

  repairRuntime() {
    if (this.mutation?.kind === 'repair') return this.mutation.promise;
    return this.startMutation('repair', this.operations.repairRuntime);
  }

  completeAction(operation) {
    return this.startMutation('action', operation);
  }

  startMutation(kind, operation) {
    if (this.mutation) return Promise.resolve({ ...BUSY_REPLY });
    this.generation += 1;
    this.readPromise = null;
    const promise = (async () => {
      await nextTurn();
      let reply;
      try {
        reply = normalizeActionReply(await operation(), FAILED_REPLY[kind]);
      } catch {
        reply = { ...FAILED_REPLY[kind] };
      }
      if (reply.snapshot) this.apply(reply.snapshot);
      this.mutation = null;
      return reply;
    })();
    this.mutation = { kind, promise };
    return promise;
  }
}
