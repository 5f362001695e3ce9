// Judges the records the native side sends with the interface's own validators (ui/src/records.js):
// reads JSON lines {case, path, kind, accepted, record} on standard input, where kind "snapshot" is
// a record fetchSnapshot validates and "action" an action reply whose snapshot normalizeActionReply
// validates. Prints every refused record with the values that made the validator refuse it, then
// the refusals counted by path and by value class, and exits 1 when any was refused or when a path
// named on the command line brought no record.
// Usage: node check_records.mjs RECORDS_JS PATH...
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const [recordsModule, ...expectedPaths] = process.argv.slice(2);
const v = await import(pathToFileURL(recordsModule).href);

// One valid entry of each list, so an entry's fields can be judged one at a time.
const validEntry = {
  apps: {
    id: 'a', name: 'A', kind: 'cli', protection: 'protected', detected: true, version: null,
    lastVerifiedAt: null, detail: '',
  },
  pendingApprovals: {
    id: 'p', harness: '', title: '', summary: '', risk: 'low', scope: 'request', createdAt: '2026-01-01T00:00:00Z',
  },
  recentReceipts: {
    id: 'r', harness: '', decision: 'observed', title: '', summary: '', createdAt: '2026-01-01T00:00:00Z',
    verified: false,
  },
};
const entryCheck = { apps: v.isProtectedApp, pendingApprovals: v.isApprovalRequest, recentReceipts: v.isReceiptItem };

const shown = (value) => {
  if (typeof value === 'string') {
    const cut = value.length > 48 ? `${value.slice(0, 48)}…` : value;
    return `${JSON.stringify(cut)} (${value.length} units)`;
  }
  return value === undefined ? 'absent' : JSON.stringify(value);
};

// The fields whose own value makes `check` refuse `record`: each is tried alone on a valid `base`.
function refusedFields(check, base, record, prefix) {
  const out = [];
  const keys = new Set([...Object.keys(base), ...Object.keys(record)]);
  for (const key of keys) {
    const alone = { ...base, [key]: record[key] };
    if (!(key in record)) delete alone[key];
    if (check(alone)) continue;
    const value = record[key];
    if (Array.isArray(value) && entryCheck[key]) {
      value.forEach((entry, i) => {
        if (!entryCheck[key](entry)) out.push(...refusedFields(entryCheck[key], validEntry[key], entry, `${key}[${i}].`));
      });
    } else if (v.isPlainRecord(value) && v.isPlainRecord(base[key])) {
      const inner = (candidate) => check({ ...base, [key]: candidate });
      out.push(...refusedFields(inner, base[key], value, `${prefix}${key}.`));
    } else {
      out.push({ field: `${prefix}${key}`, value: shown(value) });
    }
  }
  return out;
}

const snapshotRefusals = (snapshot) => {
  if (v.isDesktopSnapshot(snapshot)) return [];
  if (!v.isPlainRecord(snapshot)) return [{ field: '(record)', value: shown(snapshot) }];
  const found = refusedFields(v.isDesktopSnapshot, v.fallbackSnapshot, snapshot, '');
  return found.length > 0 ? found : [{ field: '(snapshot)', value: 'refused as a whole' }];
};

function refusals(line) {
  if (line.kind === 'snapshot') return snapshotRefusals(line.record);
  const reply = line.record;
  if (!v.isPlainRecord(reply) || typeof reply.ok !== 'boolean' || typeof reply.message !== 'string') {
    return [{ field: '(reply)', value: shown(reply) }];
  }
  // normalizeActionReply puts the unreadable snapshot in place of one that fails.
  if (reply.snapshot === undefined || reply.snapshot === null) return [];
  return snapshotRefusals(reply.snapshot).map((r) => ({ ...r, field: `snapshot.${r.field}` }));
}

// The value class of a refused field: its path with list positions dropped.
const classOf = (field) => field.replace(/\[\d+\]/g, '[]');

const counts = { records: 0, refused: 0, byPath: new Map(), byClass: new Map(), seenPaths: new Map() };
const bump = (map, key) => map.set(key, (map.get(key) ?? 0) + 1);

for await (const text of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
  if (text.trim() === '') continue;
  const line = JSON.parse(text);
  counts.records += 1;
  bump(counts.seenPaths, line.path);
  const found = refusals(line);
  if (found.length === 0) continue;
  counts.refused += 1;
  bump(counts.byPath, line.path);
  for (const cls of new Set(found.map((r) => classOf(r.field)))) bump(counts.byClass, `${line.path}: ${cls}`);
  const caseName = line.case.length > 160 ? `${line.case.slice(0, 160)}…` : line.case;
  console.log(`REFUSED ${line.path} ${caseName}${line.accepted ? '' : ' (document refused by the Core reader)'}`);
  for (const r of found) console.log(`  ${r.field} = ${r.value}`);
}

const sorted = (map) => [...map.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
console.log(`${counts.records} records checked, ${counts.refused} refused`);
for (const [path, n] of sorted(counts.seenPaths)) console.log(`  path ${path}: ${n} records, ${counts.byPath.get(path) ?? 0} refused`);
if (counts.byClass.size > 0) {
  console.log('refused, by value class:');
  for (const [cls, n] of sorted(counts.byClass)) console.log(`  ${n}\t${cls}`);
}
const missing = expectedPaths.filter((p) => !counts.seenPaths.has(p));
if (missing.length > 0) console.log(`no record came on the path(s): ${missing.join(', ')}`);
process.exit(counts.refused === 0 && missing.length === 0 && counts.records > 0 ? 0 : 1);
