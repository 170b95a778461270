// `vorn host` and `vorn secret` as users run them: the built program with a
// fresh home, its daemon and a real OpenSSH server on loopback; a pty for the
// trust question and `ssh -G` as the reader of exported configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cli/cli_e2e.hpp"

namespace vorn {
namespace {

using Out = test::CliOut;

class HostE2e : public test::CliE2e {
 protected:
  // Hosts come from `host add` and the files the tests write, not from the
  // user's OpenSSH configuration.
  void SetUp() override {
    CliE2e::SetUp();
    ssh_config_ = "/dev/null";
  }

  // Runs with standard input and error on a new pty; answers `answer` once
  // `prompt` shows there. Standard output goes to a file.
  Out run_on_pty(const std::string& args, const std::string& prompt, const std::string& answer) {
    int master = -1;
    int slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string out_path = (dir_ / "out").string();
    const std::string cmd = vorn_command() + args + " >'" + out_path + "'";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(master);
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 2);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
    std::string seen;
    char buf[512];
    bool answered = false;
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      if (!answered && seen.find(prompt) != std::string::npos) {
        answered = true;
        EXPECT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    Out o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = test::read_file(dir_ / "out");
    o.err = seen;
    return o;
  }

  std::string add_args(const std::string& alias, const std::string& user) const {
    return "host add " + alias + " -H " + sshd_->address() + " -p " + std::to_string(sshd_->port()) +
           " -u " + user + " --key '" + test::TestSshd::client_key().string() + "'";
  }

  std::string presented_fingerprint(const std::string& alias) {
    Out o = run("--json host trust " + alias);
    const std::string key = "\"presented_fingerprint\":\"";
    const auto at = o.out.find(key);
    if (at == std::string::npos) {
      ADD_FAILURE() << o.out << o.err;
      return "";
    }
    const auto start = at + key.size();
    return o.out.substr(start, o.out.find('"', start) - start);
  }

  bool hosts_file_exists() const { return std::filesystem::exists(home() / "hosts.toml"); }
};

TEST_F(HostE2e, AddKeepsWhatItStoredAndTests) {
  const std::string user = test::TestSshd::login_user();
  // Rules come before anything is read or stored.
  Out o = run("host add -bad -H h -u u --no-test");
  EXPECT_EQ(o.code, 64) << o.err;
  o = run("host add bad.one -H h -u u --password-stdin --ask-password");
  EXPECT_EQ(o.err, "error[USAGE]: use either --password-stdin or --ask-password\n");
  o = run("host add w1 -H h -u u --password-stdin --no-test", "\r\n");
  EXPECT_EQ(o.err, "error[USAGE]: empty secret on stdin\n");
  o = run("host add w1 -H h -u u --expires someday --no-test");
  EXPECT_EQ(o.code, 64);
  o = run("host add w1 -H h -u u --host-key-policy lax --no-test");
  EXPECT_EQ(o.code, 64);
  o = run("host add w1 -H h -u u --ask-password --no-test");
  EXPECT_EQ(o.code, 64);
  EXPECT_NE(o.err.find("no terminal and no desktop dialog for a hidden prompt"), std::string::npos);
  EXPECT_FALSE(hosts_file_exists());

  // The connection test goes through the daemon; one still starting would fail the test
  // of a host that is stored already, which no second run can undo.
  ASSERT_EQ(run("daemon start").code, 0);
  o = run(add_args("web1", user));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("added host web1 and connected (")) << o.out;
  o = run("host test web1");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("web1: ok (")) << o.out;

  // A failed test keeps the host: authentication 77, a closed port 69.
  o = run(add_args("nouser", "vorn-no-such-user"));
  EXPECT_EQ(o.code, 77) << o.err;
  EXPECT_NE(o.err.find("host 'nouser' was added, but the connection test failed: "), std::string::npos)
      << o.err;
  o = run("host add closed -H 127.0.0.1 -p 1 -u x");
  EXPECT_EQ(o.code, 69) << o.err;
  o = run("host list");
  EXPECT_NE(o.out.find("nouser "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("closed "), std::string::npos) << o.out;

  // Another alias of the same endpoint: the note on stderr, one result on stdout.
  o = run("--json " + add_args("web1b", user) + " --no-test");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("{\"alias\":\"web1b\"")) << o.out;
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  EXPECT_TRUE(o.err.starts_with("note: " + user + "@")) << o.err;
  EXPECT_NE(o.err.find("is also saved as web1;"), std::string::npos) << o.err;
  o = run("host add web1 -H h -u u --no-test");
  EXPECT_EQ(o.code, 64) << o.err;

  // One character is an alias like any other; since `vorn cp` reads it before ':' as a
  // drive letter, the answer says how to copy with it.
  o = run(add_args("t", user) + " --no-test");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "added host t\n");
  EXPECT_TRUE(o.err.starts_with(
      "note: `vorn cp` reads t:PATH as a local path (a drive letter); copy to and from t "
      "with `vorn upload t ...` and `vorn download t ...`\n"))
      << o.err;
  o = run("exec t -- echo one-letter");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "one-letter\n");
  o = run("host add 7 -H h -u u --no-test");
  EXPECT_EQ(o.code, 0) << o.err;
}

TEST_F(HostE2e, EditClearsRmAndPruneFollowJumps) {
  Out o = run("host add web1 -H h -u u --note first --proxy-command 'nc %h %p' --expires 7d --no-test");
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("host edit web1 --note= --proxy-command '' --expires '  ' --add-tag a --add-tag b,c -p 2222");
  EXPECT_EQ(o.out, "updated host web1\n") << o.err;
  o = run("--json host show web1");
  EXPECT_EQ(o.out.find("\"note\""), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("proxy_command"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("expires"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"tags\":[\"a\",\"b,c\"]"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"port\":2222"), std::string::npos) << o.out;
  o = run("host edit web1 --host-key-policy tofu2");
  EXPECT_EQ(o.code, 64);
  o = run("host edit nosuch --note x");
  EXPECT_EQ(o.code, 66);

  // A jump host in use is not removed, and keeps its secrets.
  run("host add bastion -H b -u u --no-test");
  run("host add app -H a -u u --jump bastion --no-test");
  o = run("host set-password bastion --stdin", "pw\n");
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("host rm bastion");
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find("'bastion' is the jump host of: app"), std::string::npos) << o.err;
  o = run("--json host show bastion");
  EXPECT_NE(o.out.find("\"password_stored\":true"), std::string::npos) << o.out;
  o = run("--json host rm app");
  EXPECT_EQ(o.out, "{\"removed\":\"app\"}\n");

  // Prune: an expired jump host that comes first is removed in a second pass;
  // one still used by a host that stays is skipped with the reason.
  run("host add aj -H j -u u --expires 2020-01-01 --no-test");
  run("host add zu -H z -u u --jump aj --expires 2020-01-02 --no-test");
  run("host add kj -H k -u u --expires 2020-01-01 --no-test");
  run("host add live -H l -u u --jump kj --no-test");
  o = run("host prune --dry-run");
  EXPECT_TRUE(o.out.starts_with("would remove 3 host(s): aj (expired ")) << o.out;
  o = run("--json host prune");
  EXPECT_NE(o.out.find("\"removed\":[{\"alias\":\"zu\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("{\"alias\":\"aj\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"skipped\":[{\"alias\":\"kj\",\"reason\":\"'kj' is the jump host of: live\"}"),
            std::string::npos)
      << o.out;
  o = run("host prune --unused 30x");
  EXPECT_EQ(o.code, 64);
  o = run("host prune");
  EXPECT_EQ(o.out, "removed 0 host(s)\nskipped: kj (\'kj\' is the jump host of: live)\n");
}

TEST_F(HostE2e, SetPasswordAndSecrets) {
  run("host add web1 -H h -u deploy --no-test");
  Out o = run("host set-password web1 --stdin", "s3cret-value\r\n");
  EXPECT_EQ(o.out, "password for web1 stored in the file secret store\n") << o.err;
  o = run("host set-password web1 --stdin", "one\ntwo\n");
  EXPECT_EQ(o.err, "error[USAGE]: secret values must be a single line\n");
  o = run("host set-password web1 --sudo --stdin", "\n\n");
  EXPECT_EQ(o.err, "error[USAGE]: empty secret on stdin\n");
  o = run("host set-password web1 --sudo --passphrase --stdin", "x");
  EXPECT_EQ(o.code, 64);
  o = run("--json host set-password web1 --passphrase --clear --stdin", "never read");
  EXPECT_EQ(o.out, "{\"cleared\":false}\n");
  o = run("host list");
  EXPECT_NE(o.out.find("auth=password"), std::string::npos) << o.out;
  o = run("host set-password web1 --clear");
  EXPECT_EQ(o.out, "password for web1 removed\n");
  o = run("host set-password nosuch --stdin", "x");
  EXPECT_EQ(o.code, 66);

  // Named secrets: the value never shows; names follow the alias rule.
  o = run("secret set B --stdin", "  value with spaces \r\n");
  EXPECT_EQ(o.out, "secret B stored\n") << o.err;
  run("secret set A --stdin", "s3cret-value");
  o = run("secret list");
  EXPECT_EQ(o.out, "A\nB\n");
  o = run("--json secret list");
  EXPECT_EQ(o.out, "[\"A\",\"B\"]\n");
  o = run("secret set 'has space' --stdin", "x");
  EXPECT_EQ(o.err,
            "error[USAGE]: invalid alias 'has space': use letters, digits, '-', '_', '.' (max 64 chars)\n");
  o = run("secret rm nosuch");
  EXPECT_EQ(o.code, 66);
  EXPECT_EQ(o.err, "error[NOT_FOUND]: no secret 'nosuch'\n");
  o = run("secret rm A");
  EXPECT_EQ(o.out, "secret A removed\n");
  o = run("--json host show web1");
  EXPECT_EQ(o.out.find("s3cret"), std::string::npos);
  o = run("secret list");
  EXPECT_EQ(o.out, "B\n");
  o = run("host export");
  EXPECT_EQ(o.out.find("s3cret"), std::string::npos);
  // An unknown backend fails every host command before anything else.
  extra_env_ = "VORN_SECRET_BACKEND=vault";
  o = run("host list");
  EXPECT_EQ(o.code, 64);
  EXPECT_NE(o.err.find("unknown VORN_SECRET_BACKEND 'vault'"), std::string::npos) << o.err;
}

TEST_F(HostE2e, TrustAsksAPerson) {
  Out o = run(add_args("web1", test::TestSshd::login_user()) + " --no-test");
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string fp = presented_fingerprint("web1");
  ASSERT_TRUE(fp.starts_with("SHA256:")) << fp;
  o = run("host trust web1");
  EXPECT_NE(o.out.find("; NOT trusted.\nhint: "), std::string::npos) << o.out;
  o = run("host trust web1 --fingerprint SHA256:wrong");
  EXPECT_EQ(o.code, 78) << o.err;
  EXPECT_NE(o.err.find("hint: never trust a key the user did not verify; ask the user"), std::string::npos);
  // Matching, but nobody to confirm it.
  o = run("host trust web1 --fingerprint ' " + fp + " '");
  EXPECT_EQ(o.code, 64) << o.err;
  EXPECT_NE(o.err.find("no terminal and no desktop dialog to confirm"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("hint: the user runs `vorn host trust web1 --fingerprint " + fp + "`"),
            std::string::npos);
  // A terminal alone asks, also with a matching fingerprint; only "y", "Y", "yes" accept.
  o = run_on_pty("host trust web1 --fingerprint " + fp, "Trust it [y/N]: ", "Yes\n");
  EXPECT_EQ(o.code, 64) << o.err;
  EXPECT_NE(o.err.find("not trusted"), std::string::npos) << o.err;
  o = run_on_pty("host trust web1 --fingerprint " + fp, "Trust it [y/N]: ", "y\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("web1: trusted ")) << o.out;
  o = run("host trust web1");
  EXPECT_NE(o.out.find(" is already trusted"), std::string::npos) << o.out;

  // Without a fingerprint the terminal question records the presented key;
  // an empty VORN_ALLOW_TRUST lets the fingerprint alone record it.
  run(add_args("web2", test::TestSshd::login_user()) + " --host-key-policy tofu --no-test");
  run("host edit web2 --host-key-alias web2-key");
  o = run_on_pty("host trust web2", "Trust it [y/N]: ", "\n");
  EXPECT_EQ(o.code, 64) << o.err;
  extra_env_ = "VORN_ALLOW_TRUST=";
  const std::string fp2 = presented_fingerprint("web2");
  o = run("host trust web2 --fingerprint " + fp2);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("web2: trusted ")) << o.out;

  o = run("--no-daemon host disconnect web1");
  EXPECT_EQ(o.out, "web1: disconnected\n");
  o = run("--no-daemon --json host disconnect web1");
  EXPECT_EQ(o.out, "null\n");
}

TEST_F(HostE2e, ImportCheckAndExport) {
  const std::string cfg = (dir_ / "ssh_config").string();
  std::ofstream(cfg) << "Host app\n  HostName 10.0.0.2\n  User deploy\n  ProxyJump bastion\n"
                     << "Host bastion\n  HostName 10.0.0.1\n  User ops\n  Port 2200\n"
                     << "Host lost\n  HostName 10.0.0.3\n  ProxyJump nowhere-at-all\n"
                     << "Host bastion\n  HostName 10.9.9.9\n";
  Out o = run("host import --dry-run --ssh-config '" + cfg + "'");
  EXPECT_TRUE(o.out.starts_with("would add 2 host(s) from " + cfg + ": bastion, app\n")) << o.out << o.err;
  EXPECT_FALSE(hosts_file_exists());
  o = run("host import --ssh-config '" + cfg + "'");
  EXPECT_TRUE(o.out.starts_with("added 2 host(s)")) << o.out;
  EXPECT_NE(o.out.find("skipped: lost (jump 'nowhere-at-all' is neither a host nor user@host[:port])"),
            std::string::npos)
      << o.out;
  o = run("host import --ssh-config '" + cfg + "'");
  EXPECT_NE(o.out.find("bastion (exists)"), std::string::npos) << o.out;
  o = run("host check-config --ssh-config '" + cfg + "' app");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("app: deploy@10.0.0.2:22\n")) << o.out;
  o = run("host check-config --ssh-config '" + cfg + "' nosuch");
  EXPECT_EQ(o.code, 66);

  const std::string bad = (dir_ / "bad_config").string();
  std::ofstream(bad) << "Host odd\n  HostName 10.0.0.5\n  Port 0\n";
  o = run("host import --ssh-config '" + bad + "'");
  EXPECT_EQ(o.code, 64);
  EXPECT_TRUE(o.out.starts_with("configuration rejected; no hosts imported\n")) << o.out;
  o = run("host check-config --ssh-config '" + bad + "'");
  EXPECT_EQ(o.code, 64);
  EXPECT_NE(o.out.find("  error: Port: expected 1..65535\n"), std::string::npos) << o.out;

  // Exported text reads back through OpenSSH, with the jump host included.
  o = run("host export app");
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string exported = (dir_ / "exported").string();
  std::ofstream(exported) << o.out;
  const std::string g = (dir_ / "g").string();
  ASSERT_EQ(std::system(("ssh -G -F '" + exported + "' app >'" + g + "' 2>&1").c_str()), 0)
      << test::read_file(g);
  const std::string resolved = test::read_file(g);
  EXPECT_NE(resolved.find("hostname 10.0.0.2\n"), std::string::npos) << resolved;
  EXPECT_NE(resolved.find("proxyjump bastion\n"), std::string::npos) << resolved;
  ASSERT_EQ(std::system(("ssh -G -F '" + exported + "' bastion >'" + g + "' 2>&1").c_str()), 0);
  EXPECT_NE(test::read_file(g).find("port 2200\n"), std::string::npos);
  o = run("--json host export");
  EXPECT_TRUE(o.out.starts_with("{\"hosts\":2,\"ssh_config\":")) << o.out;
}

}  // namespace
}  // namespace vorn
