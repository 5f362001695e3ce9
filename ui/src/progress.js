// What the start-up screen shows of a run before the run itself is loaded: its first report and
// the elapsed-time text.

export const STARTING_TITLE = 'Starting QEN Tavik';
export const STARTING_DETAIL = 'Getting everything ready on this computer.';

export const initialStartupProgress = (startedAt) => ({
  stage: 'checking', title: STARTING_TITLE, detail: STARTING_DETAIL, percent: 8, startedAt,
});

export function formatElapsed(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
