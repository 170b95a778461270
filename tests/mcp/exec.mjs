// vorn_exec and vorn_operation on the test host: ids, waits, output reads,
// status, list and cancel, and which outcomes the SDK sees marked as errors.
import { readdirSync, readFileSync } from 'node:fs';

import { assert, daemonPid, endlessSleep, eventually, host, scenario, Session } from './sdk_client.mjs';

const wait = (id) => ({ action: 'wait', id, timeout_ms: 90000 });

await scenario(async () => {
  const s = await new Session().connect();

  // With an id: that operation; without: a fresh 16-character id each time.
  const started = await s.call('vorn_exec', { id: 'op-ok', host, command: 'echo hi; echo warn >&2' });
  assert.equal(started.isError, false, started.text);
  assert.equal(started.value.id, 'op-ok');
  const ids = [];
  for (let i = 0; i < 2; ++i) {
    const r = await s.call('vorn_exec', { host, command: 'true' });
    assert.equal(r.isError, false, r.text);
    assert.match(r.value.id, /^[a-km-np-z2-9]{16}$/);
    ids.push(r.value.id);
  }
  assert.notEqual(ids[0], ids[1]);

  const done = await s.call('vorn_operation', wait('op-ok'));
  assert.equal(done.isError, false, done.text);
  assert.equal(done.value.state, 'completed', done.text);
  assert.equal(done.value.result[0].exit_code, 0, done.text);
  // The same id and parameters reach the same operation: nothing runs again.
  const again = await s.call('vorn_exec', { id: 'op-ok', host, command: 'echo hi; echo warn >&2' });
  assert.equal(again.isError, false, again.text);
  assert.equal(again.value.id, 'op-ok');
  assert.equal(again.value.state, 'completed', again.text);
  // Other parameters under that id are refused.
  await s.refused('vorn_exec', { id: 'op-ok', host, command: 'echo other' },
    'ALREADY_EXISTS', 'operation id already belongs to a different request');

  // Output by byte offset, each stream.
  const out = await s.call('vorn_operation', { action: 'read', id: 'op-ok' });
  assert.equal(out.isError, false, out.text);
  assert.equal(out.value.text, 'hi\n', out.text);
  assert.equal(out.value.next_offset, 3, out.text);
  const err = await s.call('vorn_operation', { action: 'read', id: 'op-ok', stream: 'stderr', offset: 2, limit: 4 });
  assert.equal(err.value.text, 'rn\n', err.text);

  // A failed command is an error result.
  await s.call('vorn_exec', { id: 'op-2', host, command: 'exit 2' });
  const two = await s.call('vorn_operation', wait('op-2'));
  assert.equal(two.isError, true, two.text);
  assert.equal(two.value.result[0].exit_code, 2, two.text);

  // A run that timed out: the record's result says so, and that is an error.
  await s.call('vorn_exec', { id: 'op-slow', host, command: endlessSleep(), timeout_ms: 1000 });
  const late = await s.call('vorn_operation', wait('op-slow'));
  assert.equal(late.value.result[0].timed_out, true, late.text);
  assert.equal(late.isError, true, late.text);

  // A long command: running, listed, cancelled, and then an error.
  await s.call('vorn_exec', { id: 'op-sleep', host, command: endlessSleep() });
  const running = await eventually('op-sleep running', async () => {
    const r = await s.call('vorn_operation', { action: 'status', id: 'op-sleep' });
    return r.value.state === 'running' && r;
  });
  assert.equal(running.isError, false, running.text);
  const short = await s.call('vorn_operation', { action: 'wait', id: 'op-sleep', timeout_ms: 0 });
  assert.equal(short.value.state, 'running', short.text);
  assert.equal(short.isError, false, short.text);
  const list = await s.call('vorn_operation', { action: 'list' });
  assert.equal(list.isError, false, list.text);
  // An array comes wrapped in an object under `value`.
  assert.deepEqual(Object.keys(list.value), ['value'], list.text);
  const listed = list.value.value;
  for (const id of ['op-ok', 'op-2', 'op-sleep', ...ids]) {
    assert.ok(listed.some((o) => o.id === id), `${id} not listed: ${list.text}`);
  }
  const cancel = await s.call('vorn_operation', { action: 'cancel', id: 'op-sleep' });
  assert.ok(!('error' in cancel.value) || cancel.value.error === null, cancel.text);
  const cancelled = await s.call('vorn_operation', wait('op-sleep'));
  assert.equal(cancelled.value.state, 'cancelled', cancelled.text);
  assert.equal(cancelled.isError, true, cancelled.text);

  // The daemon dies under a running command: the outcome is unknown, never
  // replayed, and reported as an error by the daemon started next.
  await s.call('vorn_exec', { id: 'op-lost', host, command: endlessSleep() });
  await eventually('op-lost running', async () =>
    (await s.call('vorn_operation', { action: 'status', id: 'op-lost' })).value.state === 'running');
  const pid = daemonPid();
  assert.ok(pid > 0, 'daemon pid');
  process.kill(pid, 'SIGKILL');
  // Gone, or a zombie whose threads have all ended (they hold its socket until then).
  await eventually('the daemon gone', () => {
    try {
      const zombie = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').startsWith('Z');
      return zombie && readdirSync(`/proc/${pid}/task`).length <= 1;
    } catch {
      return true;
    }
  });
  const lost = await s.call('vorn_operation', { action: 'status', id: 'op-lost' });
  assert.equal(lost.isError, true, lost.text);
  assert.equal(lost.value.state, 'unknown', lost.text);
  assert.notEqual(daemonPid(), pid);

  await s.close();
});
