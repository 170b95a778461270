// vorn_hosts: the saved hosts from the data home, no secret in the answer, and
// no daemon started for it.
import { assert, daemonPid, host, scenario, secret, Session } from './sdk_client.mjs';

await scenario(async () => {
  assert.ok(host && secret, 'VORN_TEST_HOST and VORN_TEST_SECRET');
  const s = await new Session().connect();

  for (const args of [{}, undefined]) {
    const r = await s.call('vorn_hosts', args);
    assert.equal(r.isError, false, r.text);
    assert.deepEqual(Object.keys(r.value), ['hosts']);
    assert.deepEqual(r.value.hosts.map((h) => h.alias).sort(), ['second', host]);
    const saved = r.value.hosts.find((h) => h.alias === host);
    assert.equal(saved.user, 'vorntest');
    assert.equal(typeof saved.port, 'number');
    assert.equal(saved.host, '127.0.0.1');
    // The password stored for it, and the named secret, show nowhere.
    assert.ok(!s.stdout.includes(secret), 'secret leaked');
  }
  await s.refused('vorn_hosts', { x: 1 }, 'USAGE', 'vorn_hosts takes no arguments');
  await s.refused('vorn_hosts', null, 'USAGE', 'vorn_hosts takes no arguments');

  assert.equal(daemonPid(), null, 'vorn_hosts started a daemon');
  await s.close();
  assert.equal(daemonPid(), null, 'a daemon was started');
});
