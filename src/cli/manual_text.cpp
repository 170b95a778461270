#include "cli/skills.hpp"

namespace vorn {

// The agent manual. `vorn guide` prints it; skills embed it after their front matter.
std::string_view agent_manual_body() {
  static constexpr std::string_view kBody = R"MANUAL(# vorn: SSH for agents

A background daemon keeps SSH connections and interactive shells alive across calls, so one call never pays for the last one's handshake.
Output is ANSI-free; `exec` returns a bounded head and tail preview and saves the full output, sanitised to UTF-8, in a file it names.
`--json` works on every command. vorn's own options go before `--`; the remote command goes after it: `vorn exec web1 --timeout 5m -- 'make test'`.

## Rules

- Use vorn for every remote command, file and transfer on hosts it knows; use another client only when the user asks for one.
- Start with `vorn host list`: saved hosts have aliases, notes, tags and stored credentials.
- An unsaved server is reached as `user@host[:port]` or by its `~/.ssh/config` name. Save it with `vorn host add ALIAS --host ADDR --user USER` and store its password with `vorn host set-password ALIAS` (the user types it).
- Never ask for a password or passphrase in the chat. vorn asks in the user's terminal with a hidden prompt; a cancelled prompt exits 64.
- Exit 78 means the host key changed or is unknown under the strict policy. Show the user `vorn host trust HOST` (read-only: it prints the presented fingerprint); only after the user verified it with the server's owner does the user run `vorn host trust HOST --fingerprint FP` and confirm.
- Work that may run longer than about 90 s belongs in a job (`vorn job start`) or a recoverable operation (`exec --no-wait`), not in a foreground `exec`.
- `exec` is for one-off commands; `session` keeps state (cwd, environment, a REPL, a TUI) between calls.
- Git Bash rewrites arguments that look like /unix/paths into Windows paths; vorn restores the common ones and refuses the rest. Prefix the call with `MSYS_NO_PATHCONV=1`, or write `//tmp/x`.

## Hosts

    vorn host add ALIAS --host ADDR --user USER [--port N] [--key FILE | --key-name NAME] [--jump J] [--tag T] [--note TEXT]
    vorn host list [QUERY] [--tag T]        vorn host show ALIAS
    vorn host edit ALIAS [--port N] [--user U] [--jump J | --no-jump] [--add-tag T] [--rm-tag T] [--note ''] ...
    vorn host test ALIAS                     vorn host rm ALIAS
    vorn host set-password ALIAS [--sudo] [--clear] [--stdin]
    vorn host trust ALIAS [--fingerprint FP] vorn host disconnect ALIAS
    vorn host import [--dry-run]             vorn host check-config   vorn host export [SELECTOR]
    vorn host prune [--unused-for AGE]
    vorn secret set NAME [--stdin] | list | rm NAME
    vorn key gen NAME [--type ed25519|rsa|ecdsa] | list | show NAME | rm NAME | deploy HOST KEY

- `--legacy-algos` allows old algorithms (ssh-rsa with SHA-1, CBC ciphers) for one host.
- A certificate file `KEY-cert.pub` beside a key is offered with it.
- In `host edit`, `''` clears a value; open sessions and running commands keep their connection, later requests connect with the edited settings.
- `host list` marks expired hosts with EXPIRED= and hosts on the same target with same_as=.
- `host prune` removes hosts; run it only after the user agreed.
- From `~/.ssh/config`, vorn reads HostName, User, Port, IdentityFile, CertificateFile, ProxyJump, ProxyCommand, Compression, HostKeyAlias, algorithm lists and Include; unsupported options are reported as warnings or refused per host. Algorithm lists combine as OpenSSH does (`+` appends, `-` removes, `^` puts first).

## exec

    vorn exec web1 -- uname -a
    vorn exec web1,db1 -- uptime            vorn exec @tag -- df -h      vorn exec @all -- true
    vorn exec web1 --sudo --cwd /srv -e K=V --env-secret TOKEN=api_token --timeout 5m -- 'make deploy'
    vorn exec web1 --stdin -- 'cat > /tmp/x' < local.txt
    vorn exec web1 --pty -- top -bn1

- The command runs as `$SHELL -c 'COMMAND'` on the host; its words are joined with spaces.
- Exit codes: the remote command's own; 124 on `--timeout`; 126 when sudo failed; 128+N when killed by signal N; with several hosts the code they share, else 1. A missing `--cwd` folder fails before the command runs.
- `-e` values are visible in the remote process list; use `--env-secret` for secrets.
- An error that says the command may have run means the connection dropped after it was sent: check the host before running it again.

## Recoverable exec operations

- `vorn exec web1 --no-wait -- CMD` returns an operation id at once; `--yield 30s` waits up to 30 s first (at most 90 s). `--id ID` names the operation: submitting identical arguments with the same id again is safe and never runs the command twice.
- `vorn operation status|wait|read|cancel ID` and `vorn operation list` (alias `op`). `read` pages the captured output with `--offset`; continue from the `next_offset` it prints.
- States: queued, running, completed, failed, cancelled, unknown. `wait` exits 124 while the operation still runs; unknown (the daemon restarted while it ran) exits 125.
- Records are kept for a while after they end. Previews hold 16,000 bytes, `operation read` returns at most 1 MiB per call, and each stream is captured up to 1 GiB; lost output is reported and exits 125.
- `config.toml` limits how many operations run at once; beyond them `exec` exits 75.

## session

    vorn session open web1 [--name build] [--persist] [--respond 'REGEX=>TEXT']
    vorn session run build -- 'cd /srv && make'
    vorn session send build 'text' [--enter] [--keys ctrl-c]
    vorn session read build | wait build | expect build REGEX | screen build | resize build 120 40
    vorn session list | log build | close build

- Every result ends with a footer `[vorn ID STATE exit=N prompt=KIND]`. States: running, waiting (at a prompt), quiet, done, tui, exited, disconnected. An unfinished `session run` exits 124.
- `run` needs a shell prompt; inside a nested shell or REPL use `send ... --enter`.
- Stored sudo passwords are typed at sudo prompts automatically; `--respond` answers other prompts, with `{password}`, `{sudo_password}` and `{secret:NAME}` placeholders.
- `--persist` keeps the shell in tmux on the host: it survives disconnects and daemon restarts.
- Agents sharing a session each keep their own read position: pass `--as NAME` or set `VORN_AGENT`.
- Lost context: `vorn session list`, then `vorn session log ID`.

## Full-screen apps (vim, top, Claude Code, codex)

- A read returns the lines that scrolled off, then the live screen between `--- screen ---` markers; repeated rows are folded and busy markers are reported.
- Drive the app with `session send ID 'text' --enter` and `--keys esc`, `--keys ctrl-c`, arrows and function keys.
- Wait flags: `--until REGEX` (it appears), `--gone REGEX` (it disappears), `--stable 2s` (the screen settles).
- Quit the app before the next `session run`.

## job (survives disconnects and daemon restarts)

    vorn job start web1 [--name build] [--cwd DIR] [-e K=V] -- 'make all'
    vorn job status ID | logs ID [--offset N] | wait ID [--timeout 90s] | kill ID | list | rm ID | prune

- Logs live in `~/.vorn/jobs` on the host; environment values never appear in the process list.
- `lost` means the host no longer knows the job (rebooted, files removed).

## Files

    vorn file read web1 /etc/hosts [--offset N --limit N]
    vorn file edit web1 /srv/app.conf --old 'a' --new 'b' [--replace-all]
    vorn file write web1 /srv/app.conf --from-file app.conf [--mkdirs] [--expect-sha256 H]
    vorn file ls web1 /srv        vorn file stat web1 /srv/app.conf

- `read` prints numbered lines and a footer with the sha256; `edit` needs a unique match unless `--replace-all`.
- A file changed since it was read exits 75. Writes are atomic, with backups in `~/.vorn/backups`.
- `--secrets` fills `{secret:NAME}` placeholders on the host side only.
- Writes are limited to 64 MB; a missing parent folder exits 66 unless `--mkdirs`.

## cp (rsync-like)

    vorn cp ./dist web1:/srv/app/      vorn cp web1:/var/log/app.log .      vorn cp web1:/a db1:/b
    vorn upload web1 a.txt b.txt /tmp/     vorn download web1 /var/log/syslog .

- Unchanged files are skipped by size and mtime (`-c` compares sha256, `--force` copies anyway). Writes are atomic, times and modes are kept, interrupted copies resume.
- It is not a block-delta algorithm: a changed file is copied whole.
- `--delete`, `--dry-run`, `--links`, `--verify`, `--exclude GLOB` (`*.log`, `node_modules/`, `/dist`, `**/tmp`).
- A trailing `/` on the destination copies into it; `SRC/.` copies the folder's contents.
- The summary lists the change markers and the digest of each file or tree (a tree digest equals `find . -type f | sort | xargs sha256sum | sha256sum` on the host).

## Health & logs

    vorn status web1 [--only cpu,mem,disk] [--sudo]     vorn diag web1
    vorn perf web1 [--duration 20s --interval 2s]       vorn logs web1 [--unit nginx | --file PATH] [--grep RE] [--since 1h]

- Without `--sudo` some probes cannot see everything; they say so in `[note]` lines.

## Forwards & misc

    vorn forward add web1 -L 8080:localhost:80 | -R 9000:localhost:9000 | -D 1080
    vorn forward list | stop ID
    vorn audit [--tail N] [--host H]     vorn daemon status | stop | restart | logs     vorn path [add|rm]

- `daemon stop` and `restart` refuse (exit 75) while operations, other clients' requests, sessions or forwards are active; `--force` only when the user agreed.
- Remote text is decoded from the host's encoding (`--encoding`); output to a pipe follows the console encoding, or `VORN_OUTPUT_ENCODING`.

## MCP

`vorn mcp` serves a small typed MCP interface over stdin/stdout (no listener). Configure it as a stdio server with the command `vorn` and the argument `mcp`. Its five tools run commands, sessions and files through the same daemon and audit trail; long work returns a recoverable id, and cancelling is explicit.

## Exit codes

0 success; otherwise the remote command's or job's own exit code, or: 64 usage (also a parse error, a declined confirmation or a cancelled prompt), 66 not found, 69 connection failed or dropped, 75 busy, 77 authentication failed or a secret is missing, 78 host key changed or unknown, 124 timeout or unfinished, 125 unknown execution state, lost output or any other failure, 126 sudo failed, 128+N killed by signal N, 130 cancelled; with several hosts the code they share, else 1.
)MANUAL";
  return kBody;
}

}  // namespace vorn
