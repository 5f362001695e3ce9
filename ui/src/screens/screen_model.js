// A screen's own state outside React, so its actions can be tested without a page: a record
// replaced by patches, listeners told of every change. While detached (the screen is gone) no
// patch lands, so a late reply changes nothing; attaching again (StrictMode's second mount)
// lets them land once more. useScreenModel binds one to a component.

import { useEffect, useState, useSyncExternalStore } from 'react';

export function createModel(initial) {
  let state = initial;
  let attached = true;
  const listeners = new Set();
  return {
    get: () => state,
    set(patch) {
      if (!attached) return;
      state = { ...state, ...(typeof patch === 'function' ? patch(state) : patch) };
      for (const listener of listeners) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    attach() {
      attached = true;
    },
    detach() {
      attached = false;
    },
    isAttached: () => attached,
  };
}

// Runs `body` unless `flag` is already set, holding the flag while it runs.
export async function withFlag(model, flag, body) {
  if (model.get()[flag]) return;
  model.set({ [flag]: true });
  try {
    await body();
  } finally {
    model.set({ [flag]: false });
  }
}

// Made once per mount, attached while mounted, detached on unmount; `start` runs on every mount.
export function useScreenModel(create, start) {
  const [actions] = useState(create);
  const state = useSyncExternalStore(actions.model.subscribe, actions.model.get);
  useEffect(() => {
    actions.model.attach();
    start?.(actions);
    return () => actions.model.detach();
  }, [actions]);
  return [state, actions];
}
