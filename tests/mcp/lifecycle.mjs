// What a client meets around the tools: a daemon autostarted from the SDK's
// short environment is the one the command line reaches, it holds none of the
// server's pipes, so close() finds the server ended by itself.
import { assert, daemonPid, host, scenario, Session, vorn } from './sdk_client.mjs';

await scenario(async () => {
  assert.equal(daemonPid(), null, 'a daemon before the test');
  const s = await new Session().connect();
  const started = await s.call('vorn_exec', { id: 'life', host, command: 'echo alive' });
  assert.equal(started.isError, false, started.text);
  const pid = daemonPid();
  assert.ok(pid > 0, 'vorn mcp started no daemon');
  const done = await s.call('vorn_operation', { action: 'wait', id: 'life', timeout_ms: 90000 });
  assert.equal(done.isError, false, done.text);

  // The command line, with a whole environment and other runtime folders, finds
  // the operation on that same daemon.
  const status = JSON.parse(vorn(['--json', 'op', 'status', 'life'],
    { XDG_RUNTIME_DIR: '/nonexistent', TMPDIR: '/nonexistent', LANG: 'C.UTF-8' }));
  assert.equal(status.id, 'life', JSON.stringify(status));
  assert.equal(status.state, 'completed');
  assert.equal(daemonPid(), pid, 'the command line started another daemon');

  // A second server on the same home meets the same daemon too.
  const other = await new Session().connect();
  const seen = await other.call('vorn_operation', { action: 'status', id: 'life' });
  assert.equal(seen.value.state, 'completed', seen.text);
  await other.close();

  // Only protocol lines on standard output: notices go to standard error.
  await s.close();
  assert.equal(daemonPid(), pid, 'the daemon outlives the server');
});
