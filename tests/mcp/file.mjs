// vorn_file on the test host: write with a backup kept, read with the default
// window, exact-match edit, list and stat, and text beyond ASCII unchanged.
import { assert, host, remoteDir, scenario, Session } from './sdk_client.mjs';

await scenario(async () => {
  assert.ok(remoteDir, 'VORN_TEST_REMOTE_DIR');
  const s = await new Session().connect();
  const path = `${remoteDir}/notes/a.txt`;
  const file = (action, args = {}) => s.call('vorn_file', { action, host, path, ...args });

  // 250 lines, some not ASCII; the folder is made on the way.
  const lines = Array.from({ length: 250 }, (_, i) => `line ${i + 1} ${i % 50 === 0 ? 'héllo wörld ✓ 日本語 🙂' : 'plain'}`);
  const content = `${lines.join('\n')}\n`;
  const written = await file('write', { content, mkdirs: true });
  assert.equal(written.isError, false, written.text);

  // The default window: from line 1, 200 lines.
  const read = await file('read');
  assert.equal(read.isError, false, read.text);
  assert.ok(read.text.includes('line 200 plain'), read.text.slice(-300));
  assert.ok(!read.text.includes('line 201 '), 'read past the default 200 lines');
  assert.ok(read.text.includes('line 1 héllo wörld ✓ 日本語 🙂'), read.text.slice(0, 300));
  const tail = await file('read', { offset: 201, limit: 100 });
  assert.ok(tail.text.includes('line 201 héllo wörld ✓ 日本語 🙂'), tail.text.slice(0, 300));
  assert.ok(tail.text.includes('line 250 plain'), tail.text.slice(-300));

  // A second write keeps the first content as a backup, which it names.
  const rewritten = await file('write', { content: 'ünïcode only\n' });
  assert.equal(rewritten.isError, false, rewritten.text);
  const backup = rewritten.value.backup;
  assert.equal(typeof backup, 'string', rewritten.text);
  const old = await s.call('vorn_file', { action: 'read', host, path: backup, offset: 51, limit: 1 });
  assert.equal(old.isError, false, old.text);
  assert.ok(old.text.includes('line 51 héllo wörld ✓ 日本語 🙂'), old.text);
  assert.ok(!old.text.includes('line 52'), old.text);
  const listing = await s.call('vorn_file', { action: 'ls', host, path: `${remoteDir}/notes` });
  assert.equal(listing.isError, false, listing.text);
  assert.deepEqual(listing.value.value.map((e) => e.name), ['a.txt'], listing.text);

  // Exact-match edit, and the refusal of an ambiguous one.
  const edited = await file('edit', { old: 'ünïcode', new: 'ÜNÏCODE ✓' });
  assert.equal(edited.isError, false, edited.text);
  const now = await file('read');
  assert.ok(now.text.includes('ÜNÏCODE ✓ only'), now.text);
  await file('write', { content: 'x x\n' });
  const ambiguous = await file('edit', { old: 'x', new: 'y' });
  assert.equal(ambiguous.isError, true, ambiguous.text);
  const all = await file('edit', { old: 'x', new: 'y', replace_all: true });
  assert.equal(all.isError, false, all.text);

  const stat = await file('stat');
  assert.equal(stat.isError, false, stat.text);
  assert.match(stat.text, /"size":4/);

  const missing = await s.call('vorn_file', { action: 'read', host, path: `${remoteDir}/nope` });
  assert.equal(missing.isError, true, missing.text);
  assert.ok(missing.value.error.code && missing.value.error.message, missing.text);

  await s.close();
});
