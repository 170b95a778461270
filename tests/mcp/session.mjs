// vorn_session on the test host: a named shell opened, a command run in it,
// input sent and read back, the screen, the list, and the close.
import { assert, eventually, host, scenario, Session } from './sdk_client.mjs';

await scenario(async () => {
  const s = await new Session().connect();

  const opened = await s.call('vorn_session', { action: 'open', host, name: 'main' });
  assert.equal(opened.isError, false, opened.text);
  const id = opened.value.id;
  assert.equal(typeof id, 'string', opened.text);
  assert.equal(opened.value.name, 'main', opened.text);
  // The name is taken while the shell lives.
  const twice = await s.call('vorn_session', { action: 'open', host, name: 'main' });
  assert.equal(twice.isError, true, twice.text);
  assert.equal(twice.value.error.code, 'ALREADY_EXISTS', twice.text);

  const ran = await s.call('vorn_session', { action: 'run', id, command: 'cd /tmp && echo "ran in $(pwd)"' });
  assert.equal(ran.isError, false, ran.text);
  assert.match(ran.text, /ran in \/tmp/);
  // The shell keeps its state between commands.
  const pwd = await s.call('vorn_session', { action: 'run', id, command: 'pwd' });
  assert.match(pwd.text, /\/tmp/);

  const sent = await s.call('vorn_session', { action: 'send', id, text: 'echo sent-$((6*7))', enter: true });
  assert.equal(sent.isError, false, sent.text);
  await eventually('the sent line answered', async () => {
    const r = await s.call('vorn_session', { action: 'read', id, timeout_ms: 2000 });
    assert.equal(r.isError, false, r.text);
    return sent.text.includes('sent-42') || r.text.includes('sent-42');
  });
  const screen = await s.call('vorn_session', { action: 'screen', id });
  assert.equal(screen.isError, false, screen.text);
  assert.match(screen.text, /sent-42/);

  const list = await s.call('vorn_session', { action: 'list' });
  assert.equal(list.isError, false, list.text);
  assert.match(list.text, new RegExp(`"id":"${id}"`));

  const closed = await s.call('vorn_session', { action: 'close', id });
  assert.equal(closed.isError, false, closed.text);
  const after = await s.call('vorn_session', { action: 'list' });
  assert.doesNotMatch(after.text, new RegExp(`"id":"${id}"`));
  const gone = await s.call('vorn_session', { action: 'run', id, command: 'true' });
  assert.equal(gone.isError, true, gone.text);

  await s.close();
});
