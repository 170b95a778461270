/*
 * Checks parse_command_line by handing it word lists plus a map that stands in for the
 * environment, then inspecting the variant it returns. ok() expects a Cli, while fails() expects a
 * ParseExit, which covers help and version output (code 0) as well as usage errors (code 64).
 * Typed helpers built on ok() unpack the nested command variants, so a test can compare the fields
 * of one subcommand. The help tests go the other way: they read command names back out of printed
 * help and parse again with those names. The tests share no fixture, so their order does not
 * matter.
 */
#include "cli/cli_parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace vorn::cli {
// split has external linkage, unlike the helpers in the unnamed namespaces, so a second definition
// with this signature in vorn::cli elsewhere in the program would clash at link time.
std::vector<std::string> split(const std::string& s);
namespace {

using Env = std::map<std::string, std::string>;

}  // namespace
// Splits on whitespace alone, with no quoting or escapes, and runs of spaces collapse. It
// therefore cannot yield an empty word or a word containing a space; tests that need an empty
// value pass a braced list instead.
std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}
namespace {

// The lookup holds env by reference, and a defaulted env is a temporary, so the lookup is valid
// just for the duration of this call. A name missing from the map gives nullopt, which differs
// from a variable set to an empty string.
std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args, const Env& env = {}) {
  return parse_command_line(args, [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// A failed parse is recorded with ADD_FAILURE, which does not stop the test, and a default Cli
// comes back. A caller that then uses std::get for an alternative the default does not hold gets a
// bad_variant_access exception.
Cli ok(const std::vector<std::string>& args, const Env& env = {}) {
  auto r = parse(args, env);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parse failed for [" << ::testing::PrintToString(args) << "]: " << e->err;
    return Cli{};
  }
  return std::get<Cli>(r);
}

// Accepts a ParseExit with whatever code it carries. Help and version arrive this way with code 0,
// so callers must check the code themselves to tell them from usage errors.
ParseExit fails(const std::vector<std::string>& args, const Env& env = {}) {
  auto r = parse(args, env);
  if (!std::holds_alternative<ParseExit>(r)) {
    ADD_FAILURE() << "parse succeeded for " << ::testing::PrintToString(args);
    return ParseExit{};
  }
  return std::get<ParseExit>(r);
}

// If the line parses to some other command, this returns an empty ExecArgs and records no failure
// of its own; noticing that is left to the caller's checks on the fields.
ExecArgs exec_of(const std::string& line) {
  Cli c = ok(split("exec " + line));
  auto* x = std::get_if<ExecArgs>(&c.command);
  return x != nullptr ? *x : ExecArgs{};
}

using Words = std::vector<std::string>;

// The rule under test: exec reads its own options before the host and between the host and the
// command, and stops at the first command word or at "--". From there on, words go to the remote
// command untouched.
TEST(CliParse, ExecOptionTable) {
  ExecArgs x = exec_of("web1 uname -a");
  EXPECT_EQ(x.host, "web1");
  EXPECT_EQ(x.command, (Words{"uname", "-a"}));
  // --timeout comes after ls, the first command word, so it stays in the command and the exec
  // timeout remains unset.
  x = exec_of("web1 ls --timeout 5m");
  EXPECT_EQ(x.command, (Words{"ls", "--timeout", "5m"}));
  EXPECT_FALSE(x.timeout);
  // With the options ahead of the host, "--" ends option parsing and is itself dropped: the
  // command is ls -la, without the separator.
  x = exec_of("--timeout 5m web1 -- ls -la");
  EXPECT_EQ(x.timeout, "5m");
  EXPECT_EQ(x.command, (Words{"ls", "-la"}));
  x = exec_of("web1 --pty top");
  EXPECT_TRUE(x.pty);
  EXPECT_EQ(x.command, (Words{"top"}));
  // After the host, an option exec does not know starts the command. The same word before the host
  // is an error, as the list of bad lines below shows.
  x = exec_of("web1 --frobnicate x");
  EXPECT_EQ(x.command, (Words{"--frobnicate", "x"}));
  // Repeated -e and --env collect into one list in the order given. A is set twice and both
  // entries are kept, so resolving duplicates is not the parser's job.
  x = exec_of("web1 -e A=1 --env B=2 -e A=3 true");
  EXPECT_EQ(x.env, (Words{"A=1", "B=2", "A=3"}));
  x = exec_of("web1 --max-output 0 true");
  EXPECT_EQ(x.max_output, 0u);
  x = exec_of("web1 --id op1 -- true");
  EXPECT_EQ(x.id, "op1");
  x = exec_of("web1 --no-wait --id op1 -- true");
  EXPECT_TRUE(x.no_wait);
  EXPECT_EQ(x.id, "op1");
  // The remote command keeps its own "--" and its words that look like commands.
  EXPECT_EQ(exec_of("web1 git checkout -- f").command, (Words{"git", "checkout", "--", "f"}));
  EXPECT_EQ(exec_of("web1 echo status").command, (Words{"echo", "status"}));
  EXPECT_EQ(exec_of("web1 cp a b").command, (Words{"cp", "a", "b"}));
  // After "--" even a word that is a real global option becomes the command.
  EXPECT_EQ(exec_of("web1 -- --json").command, (Words{"--json"}));
  // The position of --json decides who owns it: after ls it belongs to the remote command, before
  // the host it sets the global flag.
  EXPECT_FALSE(ok(split("exec web1 ls --json")).json);
  EXPECT_TRUE(ok(split("exec --json web1 ls")).json);
  EXPECT_EQ(exec_of("web1 --parallel +5 x").parallel, 5u);
  // The largest 64-bit unsigned value still fits; the bad list has the number one higher, which
  // must be refused rather than wrap to 0.
  EXPECT_EQ(exec_of("web1 --max-output 18446744073709551615 x").max_output, UINT64_MAX);

  // Covers a missing command, an unknown option before the host, an excluded pair, malformed or
  // out-of-range numbers, and a flag or single-value option given twice. Unlike -e, a repeated
  // --timeout is an error and the last value does not win.
  const char* bad[] = {
      "web1",
      "--frobnicate web1 ls",
      "web1 --no-wait --yield 10s -- true",
      "web1 --max-output -1 true",
      "web1 --max-output 10k true",
      "web1 --max-output 010x true",
      "web1 --max-output 0x10 true",
      "web1 --max-output 18446744073709551616 true",
      "web1 --sudo --sudo true",
      "web1 --timeout 1s --timeout 2s true",
  };
  // A usage error must put its text in err and leave out empty, so a caller reading normal output
  // sees nothing.
  for (const char* line : bad) {
    ParseExit e = fails(split(std::string("exec ") + line));
    EXPECT_EQ(e.code, 64) << line;
    EXPECT_EQ(e.out, "") << line;
    EXPECT_NE(e.err, "") << line;
  }
  // 010 is ten, not eight.
  EXPECT_EQ(exec_of("web1 --max-output 010 x").max_output, 10u);
}

TEST(CliParse, EntryOutcomes) {
  ParseExit bare = fails({});
  EXPECT_EQ(bare.code, 64);
  EXPECT_NE(bare.err.find("SSH client for AI agents"), std::string::npos);
  // A group word without a subcommand is a usage error, yet its err text still lists the
  // subcommands; finding "gen" there shows that.
  ParseExit key = fails({"key"});
  EXPECT_EQ(key.code, 64);
  EXPECT_NE(key.err.find("gen"), std::string::npos);
  EXPECT_EQ(key.out, "");
  // The version number is spelled out here, so this line has to change together with the program's
  // version. starts_with leaves room for text after the number.
  ParseExit version = fails({"-V"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("vorn 0.3.2")) << version.out;
  ParseExit help = fails({"help", "key"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("deploy"), std::string::npos);
  ParseExit host_help = fails({"key", "--help"});
  EXPECT_EQ(host_help.code, 0);
  EXPECT_EQ(host_help.out, help.out);
  ParseExit root_help = fails({"--help"});
  EXPECT_EQ(root_help.code, 0);
  EXPECT_EQ(root_help.out.find("Run in-process without"), std::string::npos);  // globals hidden
  EXPECT_NE(root_help.out.find("Run `vorn guide` for the agent manual."), std::string::npos);
  // Positions in the text stand for the order of the listing. The two spaces before guide pick its
  // listing entry and skip the sentence with `vorn guide`, where a single space precedes the word.
  const size_t host_at = root_help.out.find("host");
  const size_t guide_at = root_help.out.find("  guide");
  EXPECT_LT(host_at, guide_at);
  // A global option alone names no command, so it is a usage error. "ope" shows that a shortened
  // command name is not completed to operation.
  EXPECT_EQ(fails({"--json"}).code, 64);
  EXPECT_EQ(fails({"ope", "list"}).code, 64);
  EXPECT_EQ(fails({"mcp", "extra"}).code, 64);
  EXPECT_EQ(fails({"config", "extra"}).code, 64);
  // Only "true" and "false" are booleans in the environment.
  EXPECT_TRUE(ok({"config"}, {{"VORN_JSON", "true"}}).json);
  EXPECT_FALSE(ok({"config"}, {{"VORN_JSON", "false"}}).json);
  // A flag on the command line beats the environment, even when the variable says false.
  EXPECT_TRUE(ok({"config", "--json"}, {{"VORN_JSON", "false"}}).json);
  EXPECT_EQ(fails({"config"}, {{"VORN_JSON", "1"}}).code, 64);
  // An environment variable supplies an option value but does not count as a command, so an empty
  // argument list still fails.
  EXPECT_EQ(fails({}, {{"VORN_HOME", "/x"}}).code, 64);
  EXPECT_EQ(ok({"config"}, {{"VORN_HOME", "/x"}}).home, "/x");
  EXPECT_EQ(ok({"config", "--home", "/y"}, {{"VORN_HOME", "/x"}}).home, "/y");
  // Global options are also accepted after the subcommand, not just before the command.
  EXPECT_TRUE(ok({"daemon", "status", "--no-daemon"}).no_daemon);
  EXPECT_TRUE(ok({"key", "list", "--json"}).json);
  // The byte 0xE9 at the end of a word is not valid UTF-8. exec refuses such a word, and still
  // does when the remote command happens to be cp; the cp command itself keeps the bytes unchanged
  // in its paths.
  EXPECT_EQ(fails({"exec", "web1", "caf\xe9"}).code, 64);
  EXPECT_EQ(fails({"exec", "web1", "cp", "caf\xe9", "b"}).code, 64);
  EXPECT_EQ(std::get<Cp>(ok({"cp", "caf\xe9", "web1:/tmp/"}).command).paths.front(), "caf\xe9");
}

// The names a help text lists under "Subcommands:" ("operation, op" gives both); with
// `silent`, only those listed with no text beside them (by their last name).
Words listed_commands(const std::string& help, bool silent = false) {
  Words names;
  std::istringstream in(help);
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    // Reading starts after a line that is exactly this heading and ends at the next empty line.
    // Help without the heading therefore gives an empty list, which is how the walks below stop at
    // commands with no subcommands.
    if (line == "Subcommands:") {
      listing = true;
      continue;
    }
    if (!listing) continue;
    if (line.empty()) break;
    std::istringstream words(line);
    Words line_names;
    for (std::string w; words >> w;) {
      // A trailing comma means another name follows. For "operation, op" the loop stores operation
      // without its comma, goes on, stores op and stops, leaving the stream at the start of the
      // description.
      const bool more = w.ends_with(',');
      line_names.push_back(more ? w.substr(0, w.size() - 1) : w);
      if (!more) break;
    }
    // Receives the first word of the description, if there is one. When that read fails the entry
    // has no text, and its last name is the one reported.
    std::string about;
    if (!silent) {
      names.insert(names.end(), line_names.begin(), line_names.end());
    } else if (!line_names.empty() && !(words >> about)) {
      names.push_back(line_names.back());
    }
  }
  return names;
}

Words silent_commands(const std::string& help) { return listed_commands(help, true); }

// Every command and subcommand, down to the third word, says in its parent's help
// what it does.
TEST(CliParse, EveryCommandSaysWhatItDoes) {
  // Offending names are gathered and compared once at the end, so a failure prints the whole set.
  // Aliases are walked like full names, so a subcommand without text under an aliased group shows
  // up once for each name of the group.
  Words silent;
  const std::string root = fails({"--help"}).out;
  for (const std::string& name : silent_commands(root)) silent.push_back(name);
  for (const std::string& name : listed_commands(root)) {
    const std::string help = fails({"help", name}).out;
    for (const std::string& sub : silent_commands(help)) silent.push_back(name + " " + sub);
    for (const std::string& sub : listed_commands(help)) {
      for (const std::string& third : silent_commands(fails({"help", name, sub}).out)) {
        silent.push_back(name + " " + sub + " " + third);
      }
    }
  }
  EXPECT_EQ(silent, Words{});
}

// Every option and positional that a command's help lists has a line saying what
// it takes, and that line is what the command's own help shows beside it.
TEST(CliParse, EveryArgumentSaysWhatItTakes) {
  std::string silent;  // a line for each
  std::map<std::string, std::string> helps;
  // listed_arguments() supplies the command path, name and help text of each argument; the loop
  // compares these with the help that a real parse prints.
  for (const ListedArgument& a : listed_arguments()) {
    if (a.help.empty()) {
      silent += a.command + " " + a.name + "\n";
      continue;
    }
    // Help is parsed once per command and cached: try_emplace inserts an empty string, and just
    // the first argument of a command fills it in through the reference-like binding to the map
    // entry.
    auto [at, fresh] = helps.try_emplace(a.command);
    if (fresh) {
      // The root's arguments carry an empty command path. split("") gives no words, so the call
      // becomes plain --help; "host add" becomes host add --help.
      Words words = split(a.command);
      words.push_back("--help");
      at->second = fails(words).out;
    }
    EXPECT_NE(at->second.find(a.help), std::string::npos) << a.command << " " << a.name;
    // In the help column: a name one short of it ran into its help with one space
    // ("--no-wait Excludes: --yield Return an operation id ...").
    EXPECT_NE(at->second.find("  " + a.help), std::string::npos)
        << a.command << " " << a.name << "\n"
        << at->second;
  }
  EXPECT_EQ(silent, "");
  // The walk reaches the root and every depth of the tree.
  for (const char* command : {"", "status", "host add", "session open", "operation read"}) {
    // A command gets an entry in helps when it has at least one argument with help text. Missing
    // keys here would mean the loop above passed without looking at that level.
    EXPECT_TRUE(helps.contains(command)) << command;
  }
}

// A run builds only its own command's part of the tree; `help` and the root's
// help build all of it. Every command and subcommand, by name and alias, gets
// the same help either way.
TEST(CliParse, OwnPartOfTreeMatchesWholeTree) {
  const Words commands = listed_commands(fails({"--help"}).out);
  // Guards the loops below: if the listing could not be read, commands would be empty and they
  // would pass without checking a thing. ASSERT stops the test here.
  ASSERT_GE(commands.size(), 20u);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "op"), commands.end());
  for (const std::string& name : commands) {
    const ParseExit whole = fails({"help", name});
    const ParseExit own = fails({name, "--help"});
    EXPECT_EQ(own.code, 0) << name;
    EXPECT_EQ(own.out, whole.out) << name;
    EXPECT_EQ(own.err, "") << name;
    for (const std::string& sub : listed_commands(whole.out)) {
      const ParseExit sub_whole = fails({"help", name, sub});
      // Puts a global option ahead of the command and uses the short -h, so picking the right part
      // of the tree must cope with options before the command word. The text still has to match
      // the help command's exactly.
      const ParseExit sub_own = fails({"--json", name, sub, "-h"});
      EXPECT_EQ(sub_own.code, 0) << name << " " << sub;
      EXPECT_EQ(sub_own.out, sub_whole.out) << name << " " << sub;
    }
  }
  // The version needs no command at all: it wins over help and other options.
  for (const Words& words : {Words{"-V"}, Words{"--json", "--version"}, Words{"-h", "-V"},
                             Words{"-V", "--bogus"}, Words{"--home", "/x", "-V"}}) {
    const ParseExit version = fails(words);
    EXPECT_EQ(version.code, 0) << ::testing::PrintToString(words);
    EXPECT_TRUE(version.out.starts_with("vorn ")) << version.out;
    EXPECT_EQ(version.err, "");
  }
  // Words that name no command, or none at all, still get the whole tree.
  EXPECT_EQ(listed_commands(fails({}).err), commands);
  EXPECT_EQ(listed_commands(fails({"--json", "--help"}).out), commands);
  const ParseExit unknown = fails({"exce", "web1", "true"});
  EXPECT_EQ(unknown.code, 64);
  EXPECT_EQ(listed_commands(unknown.err), commands) << unknown.err;
}

// Options that exclude each other are named in name order, whichever part of the
// tree was built and wherever the heap put the options.
TEST(CliParse, HelpNamesExclusionsInNameOrder) {
  for (const Words& words : {Words{"file", "write", "--help"}, Words{"help", "file", "write"}}) {
    const ParseExit help = fails(words);
    // The newline in the searched text pins the end of the exclusion list as well as its order, so
    // an extra name after --from-file would fail.
    EXPECT_NE(help.out.find("--stdin Excludes: --content --from-file\n"), std::string::npos)
        << help.out;
  }
}

TEST(CliParse, CommandsAndDefaults) {
  Cli c = ok({"op", "read", "op42"});
  auto r = std::get<OpRead>(std::get<OperationCommand>(c.command));
  EXPECT_EQ(r.id, "op42");
  EXPECT_FALSE(r.host);
  EXPECT_EQ(r.stream, "stdout");
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.limit, 16000u);
  // command_path uses the full command name although the line was typed with the alias op.
  EXPECT_EQ(c.command_path, "operation read");
  r = std::get<OpRead>(std::get<OperationCommand>(
      ok(split("op read op42 --stream stderr --offset 1024 --limit 0 --host web1")).command));
  EXPECT_EQ(r.stream, "stderr");
  EXPECT_EQ(r.offset, 1024u);
  EXPECT_EQ(r.limit, 0u);
  EXPECT_EQ(r.host, "web1");
  // The stream name is matched case-sensitively, and numbers take neither a minus sign nor a unit
  // suffix.
  for (const char* line : {"op read op42 --stream STDOUT", "op read op42 --offset -5",
                           "op read op42 --limit 1k", "operation status"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }
  // Durations stay as text, defaults included, so the parser hands on "30s" and not a number of
  // seconds.
  EXPECT_EQ(std::get<OpWait>(std::get<OperationCommand>(ok(split("op wait x")).command)).timeout,
            "30s");

  auto kg = std::get<KeyGen>(std::get<KeyCommand>(ok(split("key gen k1")).command));
  EXPECT_EQ(kg.kind, "ed25519");
  // The key type is passed through unchecked: an unknown name such as foo parses without error.
  EXPECT_EQ(std::get<KeyGen>(std::get<KeyCommand>(ok(split("key gen k1 --type foo")).command)).kind,
            "foo");
  EXPECT_EQ(fails(split("key deploy web1")).code, 64);
  EXPECT_TRUE(std::get<SecretSet>(std::get<SecretCommand>(ok(split("secret set db --stdin")).command)).stdin);
  EXPECT_EQ(fails(split("secret list x")).code, 64);

  // --only can be repeated and also splits at commas: cpu,mem followed by disk gives three entries
  // in that order.
  auto st = std::get<Status>(ok(split("status web1 --only cpu,mem --only disk --top +3")).command);
  EXPECT_EQ(st.only, (Words{"cpu", "mem", "disk"}));
  EXPECT_EQ(st.top, 3u);
  EXPECT_EQ(std::get<Status>(ok(split("status web1")).command).top, 8u);
  EXPECT_EQ(std::get<Logs>(ok(split("logs web1")).command).tail, 200u);
  EXPECT_EQ(std::get<Perf>(ok(split("perf web1")).command).duration, "20s");
  for (const char* line : {"status web1 --top -3", "status web1 --top 3x", "diag",
                           "logs web1 --tail 5 --tail 6", "status web1 --sudo --sudo"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }

  auto fa = std::get<ForwardAdd>(std::get<ForwardCommand>(ok(split("forward add web1 -D 1080")).command));
  EXPECT_EQ(fa.dynamic, "1080");
  EXPECT_FALSE(fa.local);
  // A forward needs a direction: none at all fails, and so do the combinations of two tried here.
  // The long spelling --local is refused too, although the field is called local.
  for (const char* line : {"forward add web1 -L 8080:localhost:80 -R 9000:localhost:9000",
                           "forward add web1 -R 1:a:2 -D 1080", "forward add web1",
                           "forward add web1 --local 8080:localhost:80", "forward"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }
  EXPECT_EQ(std::get<Audit>(ok(split("audit")).command).tail, 30u);
  EXPECT_EQ(std::get<Audit>(ok(split("audit --tail 0")).command).tail, 0u);

  EXPECT_TRUE(std::get<DaemonStop>(std::get<DaemonCommand>(ok(split("daemon stop --force")).command)).force);
  EXPECT_EQ(std::get<DaemonLogs>(std::get<DaemonCommand>(ok(split("daemon logs")).command)).tail, 50u);
  // Path actions are case-sensitive and come from a fixed set. For guide, --agent and --path are
  // refused without --install-skill, and giving both together is refused even with it.
  for (const char* line : {"daemon restart --force --force", "daemon start --force", "path Add",
                           "path list", "guide --agent codex", "guide --path /tmp/s",
                           "guide --install-skill --path /tmp/s --agent codex", "guide x"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }
  // With no word after path the action defaults to status; otherwise the word given is stored as
  // typed.
  EXPECT_EQ(std::get<Path>(ok(split("path")).command).action, "status");
  EXPECT_EQ(std::get<Path>(ok(split("path rm")).command).action, "rm");
  auto g = std::get<Guide>(ok(split("guide --install-skill --agent codex --agent cursor")).command);
  EXPECT_EQ(g.agents, (Words{"codex", "cursor"}));
  // Unlike status --only, --agent does not split at commas: codex,cursor stays one entry, so two
  // agents need the option twice.
  EXPECT_EQ(std::get<Guide>(ok(split("guide --install-skill --agent codex,cursor")).command).agents,
            (Words{"codex,cursor"}));

  auto cp = std::get<Cp>(ok(split("cp -r src web1:/srv/")).command);
  EXPECT_TRUE(cp.opts.recursive);
  EXPECT_EQ(cp.paths, (Words{"src", "web1:/srv/"}));
  // -R sets the same flag as -r, and options may follow the paths. Because it is one flag, giving
  // both spellings counts as a repeat and fails in the list below.
  EXPECT_TRUE(std::get<Cp>(ok(split("cp src web1:/srv/ -R")).command).opts.recursive);
  EXPECT_EQ(std::get<Cp>(ok(split("cp --exclude *.log --exclude tmp src d")).command).opts.exclude,
            (Words{"*.log", "tmp"}));
  EXPECT_EQ(std::get<Cp>(ok(split("cp --mode rw a web1:b")).command).opts.mode, "rw");
  // The destination is not separated out: it stays as the last element of paths. A host and one
  // path are therefore not enough, as "upload web1 a.txt" below shows.
  auto up = std::get<Upload>(ok(split("upload web1 a.txt b.txt /tmp/")).command);
  EXPECT_EQ(up.host, "web1");
  EXPECT_EQ(up.paths, (Words{"a.txt", "b.txt", "/tmp/"}));
  for (const char* line : {"cp a.txt", "cp -n --dry-run a b", "upload web1 a.txt", "cp -r -R a b"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }

  // command_path holds just the command words; neither arguments nor a leading global option such
  // as --json end up in it.
  EXPECT_EQ(ok(split("host add web1 -H h -u u")).command_path, "host add");
  EXPECT_EQ(ok(split("--json exec web1 true")).command_path, "exec");
}

// Unpacks two levels: the Cli's command must hold a HostCommand, which in turn must hold T. A
// mismatch records a failure and returns T{}, so T has to be default-constructible and the
// remaining checks still run.
template <class T>
T host_of(const std::vector<std::string>& args) {
  Cli c = ok(args);
  auto* h = std::get_if<HostCommand>(&c.command);
  if (h == nullptr || !std::holds_alternative<T>(*h)) {
    ADD_FAILURE() << "not the expected host subcommand: " << ::testing::PrintToString(args);
    return T{};
  }
  return std::get<T>(*h);
}

TEST(CliParse, HostAddOptions) {
  auto a = host_of<HostAddArgs>(split("host add web1 -H 10.0.0.1 -u root"));
  EXPECT_EQ(a.alias, "web1");
  EXPECT_EQ(a.hostname, "10.0.0.1");
  EXPECT_EQ(a.port, 22);
  EXPECT_TRUE(a.tags.empty());
  EXPECT_FALSE(a.note || a.key || a.compression || a.expires || a.no_test || a.password_stdin);
  // Shows what the parser leaves unjudged: tags keep their commas, "lax" and "soon" pass as plain
  // text, and both password flags may be set together. The port is at its upper limit.
  a = host_of<HostAddArgs>(split("host add w -H h -u u -p 65535 -t a --tag b,c -t d --compression no "
                                 "--password-stdin --ask-password --host-key-policy lax --expires soon"));
  EXPECT_EQ(a.port, 65535);
  EXPECT_EQ(a.tags, (Words{"a", "b,c", "d"}));
  EXPECT_EQ(a.compression, "no");
  EXPECT_TRUE(a.password_stdin && a.ask_password);
  EXPECT_EQ(a.host_key_policy, "lax");
  EXPECT_EQ(a.expires, "soon");
  // Port 0 parses, so the accepted range is 0 to 65535. A leading zero is still decimal: 010 gives
  // 10, not 8.
  EXPECT_EQ(host_of<HostAddArgs>(split("host add w -H h -u u -p 0")).port, 0);
  EXPECT_EQ(host_of<HostAddArgs>(split("host add w -H h -u u -p 010")).port, 10);
  // An empty value is a value; "--note=" does not take the next word.
  EXPECT_EQ(host_of<HostAddArgs>({"host", "add", "w", "-H", "h", "-u", "u", "--note", ""}).note, "");
  EXPECT_EQ(host_of<HostAddArgs>({"host", "add", "--note=", "w", "-H", "h", "-u", "u"}).note, "");
  EXPECT_EQ(host_of<HostAddArgs>({"host", "add", "--note=", "w", "-H", "h", "-u", "u"}).alias, "w");
  // Joined with "=", a value may begin with a dash. As a separate word, --no-test after --note is
  // not taken as the note, and the error says that --note needs a value.
  EXPECT_EQ(host_of<HostAddArgs>(split("host add w -H h -u u --note=-x --no-test")).note, "-x");
  // Includes missing required options, ports just outside the range, and a compression value of
  // default, which host add refuses but host edit accepts.
  for (const char* line : {
           "host add w -H h", "host add -H h -u u", "host add w -H h -u u -p 65536", "host add w -H h -u u -p -1",
           "host add w -H h -u u -p 0x10", "host add w -H h -u u -p 22x", "host add w -H h -u u --compression Yes",
           "host add w -H h -u u --compression default", "host add w -H h -u u --note a --note b",
           "host add w -H h -u u --no-test --no-test", "host add w x -H h -u u", "host add w -H h -u u --bogus",
           "host add w -H h -u u --note --no-test", "host add w -H h -u u --key"}) {
    ParseExit e = fails(split(line));
    EXPECT_EQ(e.code, 64) << line;
    EXPECT_EQ(e.out, "") << line;
  }
  EXPECT_NE(fails(split("host add w -H h -u u --note --no-test")).err.find("--note needs a value"),
            std::string::npos);
}

TEST(CliParse, HostEditOptions) {
  // An alias with no changes is a valid edit line; the parser does not insist that something be
  // edited.
  auto e = host_of<HostEditArgs>(split("host edit web1"));
  EXPECT_EQ(e.alias, "web1");
  EXPECT_FALSE(e.port || e.note || e.hostname || e.expires);
  EXPECT_FALSE(e.no_key || e.no_jump || e.legacy_algos || e.no_legacy_algos);
  // Empty values, whether joined with "=" or given as a separate word, must arrive as set but
  // empty, unlike the unset fields of the first parse. Options and their no- counterparts for key
  // and jump are accepted together here.
  e = host_of<HostEditArgs>({"host", "edit", "web1", "--note=", "--expires", "", "--host-key-policy=",
                             "--proxy-command", "", "--add-tag", "a", "--add-tag", "b,c", "--rm-tag", "a",
                             "--key", "k", "--no-key", "--jump", "j", "--no-jump", "-H", "h2", "-p", "2222",
                             "-u", "u2", "--compression", "default"});
  EXPECT_EQ(e.note, "");
  EXPECT_EQ(e.expires, "");
  EXPECT_EQ(e.host_key_policy, "");
  EXPECT_EQ(e.proxy_command, "");
  EXPECT_EQ(e.add_tag, (Words{"a", "b,c"}));
  EXPECT_EQ(e.rm_tag, (Words{"a"}));
  EXPECT_TRUE(e.key && e.no_key && e.jump && e.no_jump);
  EXPECT_EQ(e.hostname, "h2");
  EXPECT_EQ(e.port, 2222);
  EXPECT_EQ(e.user, "u2");
  EXPECT_EQ(e.compression, "default");
  // The two legacy-algos flags exclude each other in either order, in contrast to --key with
  // --no-key above. An empty compression value is refused, although empty notes and expiry are
  // fine.
  for (const char* line : {"host edit", "host edit w --legacy-algos --no-legacy-algos",
                           "host edit w --no-legacy-algos --legacy-algos", "host edit w -p 65536",
                           "host edit w --compression Yes", "host edit w --compression=",
                           "host edit w --note a --note b", "host edit w --note --no-key"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }
}

TEST(CliParse, HostSubcommands) {
  auto l = host_of<HostList>(split("host ls WEB --tag prod"));
  EXPECT_EQ(l.query, "WEB");
  EXPECT_EQ(l.tag, "prod");
  l = host_of<HostList>(split("host list"));
  EXPECT_FALSE(l.query || l.tag);
  // The alias ls is reported under its full name, so code that looks at command_path needs to
  // handle one spelling.
  EXPECT_EQ(ok(split("host ls")).command_path, "host list");
  ParseExit help = fails(split("host --help"));
  EXPECT_NE(help.out.find("list, ls"), std::string::npos) << help.out;
  EXPECT_EQ(host_of<HostShow>(split("host show web1")).alias, "web1");
  EXPECT_FALSE(host_of<HostRm>(split("host rm web1")).keep_secrets);
  EXPECT_TRUE(host_of<HostRm>(split("host rm web1 --keep-secrets")).keep_secrets);
  // --passphrase combines with --stdin and --clear, but not with --sudo, as the bad lines below
  // show.
  auto sp = host_of<HostSetPassword>(split("host set-password web1 --passphrase --stdin --clear"));
  EXPECT_TRUE(sp.passphrase && sp.stdin && sp.clear);
  EXPECT_FALSE(sp.sudo);
  auto cc = host_of<HostCheckConfig>(split("host check-config"));
  EXPECT_FALSE(cc.alias || cc.ssh_config);
  EXPECT_EQ(host_of<HostCheckConfig>(split("host check-config app --ssh-config /x")).ssh_config, "/x");
  auto imp = host_of<HostImport>(split("host import"));
  EXPECT_FALSE(imp.ssh_config || imp.dry_run);
  auto pr = host_of<HostPrune>(split("host prune --unused 30d --dry-run"));
  EXPECT_EQ(pr.unused, "30d");
  EXPECT_TRUE(pr.dry_run);
  EXPECT_FALSE(host_of<HostExport>(split("host export")).selector);
  // The leading @ is kept in the selector; the parser does not interpret it.
  EXPECT_EQ(host_of<HostExport>(split("host export @prod")).selector, "@prod");
  EXPECT_FALSE(host_of<HostTrust>(split("host trust web1")).fingerprint);
  EXPECT_EQ(host_of<HostTrust>(split("host trust web1 --fingerprint SHA256:x")).fingerprint, "SHA256:x");
  EXPECT_EQ(host_of<HostDisconnect>(split("host disconnect web1")).alias, "web1");
  // Covers missing names and values, a repeated --tag, a surplus word and a misspelled subcommand.
  // The last line shows that a flag takes no value, not even yes.
  for (const char* line : {"host", "host show", "host rm", "host set-password", "host test", "host trust",
                           "host disconnect", "host set-password w --sudo --passphrase", "host list --tag a --tag b",
                           "host prune --unused", "host trust w --fingerprint", "host lst", "host show a b",
                           "host rm w --keep-secrets=yes"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }
}

}  // namespace
}  // namespace vorn::cli

namespace vorn::cli {
namespace {

// The general form of host_of: V is the group's variant inside the Cli and T the subcommand
// expected in it. T comes first so that the wrappers below can fix V and let a test name just T.
template <class T, class V>
T sub_of(const std::vector<std::string>& args) {
  Cli c = ok(args);
  const V* v = std::get_if<V>(&c.command);
  if (v == nullptr || !std::holds_alternative<T>(*v)) {
    ADD_FAILURE() << "not the expected subcommand: " << ::testing::PrintToString(args);
    return T{};
  }
  return std::get<T>(*v);
}

template <class T>
T job_of(const std::vector<std::string>& args) {
  return sub_of<T, JobCommand>(args);
}
template <class T>
T file_of(const std::vector<std::string>& args) {
  return sub_of<T, FileCommand>(args);
}
// Sessions cannot go through sub_of, because the Cli holds a SessionArgs struct whose command
// member is the variant. The agent sits beside it, shared by the session subcommands.
template <class T>
T session_of(const std::vector<std::string>& args) {
  Cli c = ok(args);
  const SessionArgs* a = std::get_if<SessionArgs>(&c.command);
  if (a == nullptr || !std::holds_alternative<T>(a->command)) {
    ADD_FAILURE() << "not the expected session subcommand: " << ::testing::PrintToString(args);
    return T{};
  }
  return std::get<T>(a->command);
}
// Returns nullopt both when no agent was given and when the line is not a session command. It
// takes an Env because the agent can come from VORN_AGENT.
std::optional<std::string> agent_of(const std::vector<std::string>& args, const Env& env = {}) {
  Cli c = ok(args, env);
  auto* a = std::get_if<SessionArgs>(&c.command);
  return a != nullptr ? a->agent : std::nullopt;
}

TEST(CliParse, JobSubcommands) {
  auto s = job_of<JobStart>(split("job start H ls -la /tmp"));
  EXPECT_EQ(s.host, "H");
  EXPECT_EQ(s.command, (Words{"ls", "-la", "/tmp"}));
  EXPECT_FALSE(s.quiet || s.name);
  EXPECT_EQ(job_of<JobStart>(split("job start H -- ls -la")).command, (Words{"ls", "-la"}));
  // The command has started with echo, so --name and even the later "--" belong to it. In the line
  // before, "--" directly follows the host and is dropped.
  s = job_of<JobStart>(split("job start H echo --name x -- y"));
  EXPECT_EQ(s.command, (Words{"echo", "--name", "x", "--", "y"}));
  EXPECT_FALSE(s.name);
  s = job_of<JobStart>(split("job start --name n -e A=1 -e B=2 -q H make all"));
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.env, (Words{"A=1", "B=2"}));
  EXPECT_TRUE(s.quiet);
  EXPECT_EQ(s.command, (Words{"make", "all"}));
  // After the host a word such as -qa starts the command; it is not -q and -a.
  s = job_of<JobStart>(split("job start H -qa x"));
  EXPECT_FALSE(s.quiet);
  EXPECT_EQ(s.command, (Words{"-qa", "x"}));
  // A plain -q between host and command is still the job's own option; compare -qa above, which
  // starts the command.
  EXPECT_TRUE(job_of<JobStart>(split("job start H -q ls")).quiet);

  auto l = job_of<JobLogsCmd>(split("job logs j1"));
  EXPECT_FALSE(l.offset || l.tail);
  EXPECT_EQ(l.max_bytes, 30000u);
  l = job_of<JobLogsCmd>(split("job logs j1 --tail 50 --max-bytes +100 --offset 0"));
  EXPECT_EQ(l.tail, 50u);
  EXPECT_EQ(l.max_bytes, 100u);
  EXPECT_EQ(l.offset, 0u);
  auto w = job_of<JobWaitCmd>(split("job wait j1 --timeout 2m"));
  EXPECT_EQ(w.timeout, "2m");
  EXPECT_EQ(w.tail, 30u);
  EXPECT_EQ(job_of<JobKill>(split("job kill j1")).signal, "TERM");
  auto li = job_of<JobListCmd>(split("job list"));
  EXPECT_FALSE(li.host || li.all);
  EXPECT_EQ(job_of<JobPruneCmd>(split("job prune")).older_than, "0s");
  // A negative number is refused both as a separate word and joined with "=". Exponent and
  // hexadecimal forms fail as well.
  for (const char* line : {"job start H", "job logs j1 --offset -1", "job logs j1 --offset=-1",
                           "job logs j1 --tail -1", "job logs j1 --max-bytes 1e3", "job list --all --all",
                           "job status", "job status a b", "job bogus", "job wait j1 --tail 0x10"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }
}

TEST(CliParse, FileSubcommands) {
  auto r = file_of<FileRead>(split("file read web1 /etc/hosts"));
  EXPECT_FALSE(r.offset || r.limit || r.encoding || r.sudo);
  r = file_of<FileRead>(split("file read web1 /etc/hosts --offset +5 --limit 0"));
  EXPECT_EQ(r.offset, 5u);
  EXPECT_EQ(r.limit, 0u);
  EXPECT_EQ(file_of<FileLs>(split("file ls web1")).path, ".");
  // --old and --new take the next word even when it begins with a dash, so replacement text such
  // as -x needs no "=".
  auto e = file_of<FileEdit>(split("file edit web1 p --old -x --new --y"));
  EXPECT_EQ(e.old, "-x");
  EXPECT_EQ(e.new_, "--y");
  // The file variants leave old and new_ unset; file names are not stored in the text fields.
  e = file_of<FileEdit>(split("file edit web1 p --old-file a --new-file b"));
  EXPECT_FALSE(e.old || e.new_);
  // A write without a content source parses, while the list below shows that each pairing of
  // --stdin, --content and --from-file is refused.
  EXPECT_TRUE(file_of<FileWrite>(split("file write web1 p")).path == "p");
  for (const char* line : {"file stat web1", "file write web1 p --stdin --content x",
                           "file write web1 p --from-file a --stdin", "file write web1 p --from-file a --content x",
                           "file edit web1 p --new x", "file edit web1 p --old x", "file read web1 p --offset -1",
                           "file read web1 p --offset 1.5", "file read web1 p --offset 18446744073709551616",
                           "file list web1"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }
  // The message has to name the missing --old, not merely report a failure.
  EXPECT_NE(fails(split("file edit web1 p --new x")).err.find("--old"), std::string::npos);
}

TEST(CliParse, SessionSubcommands) {
  auto r = session_of<SessionRun>(split("session run s1 ls -la /tmp"));
  EXPECT_EQ(r.command, (Words{"ls", "-la", "/tmp"}));
  EXPECT_EQ(r.timeout, "90s");
  r = session_of<SessionRun>(split("session run s1 --timeout 5s echo hi"));
  EXPECT_EQ(r.timeout, "5s");
  // The option comes after echo, so it is part of the command and the timeout keeps its 90s
  // default; in the line before it precedes the command and is applied.
  r = session_of<SessionRun>(split("session run s1 echo --timeout 5s hi"));
  EXPECT_EQ(r.command, (Words{"echo", "--timeout", "5s", "hi"}));
  EXPECT_EQ(r.timeout, "90s");
  // An unknown dash word becomes the text to send. A known option such as --enter is still
  // recognised after it.
  auto send = session_of<SessionSend>(split("session send s1 -q"));
  EXPECT_EQ(send.text, "-q");
  send = session_of<SessionSend>(split("session send s1 -q --enter"));
  EXPECT_EQ(send.text, "-q");
  EXPECT_TRUE(send.enter);
  send = session_of<SessionSend>(split("session send s1 --keys ctrl-c"));
  EXPECT_FALSE(send.text);
  EXPECT_EQ(send.wait, "500ms");
  // --as works after the subcommand as well as before it. When it is absent VORN_AGENT supplies
  // the agent, and when both are given the option wins.
  EXPECT_EQ(agent_of(split("session send s1 x --as bot")), "bot");
  EXPECT_EQ(agent_of(split("session --as bot screen s1")), "bot");
  EXPECT_EQ(agent_of(split("session screen s1"), {{"VORN_AGENT", "ea"}}), "ea");
  EXPECT_EQ(agent_of(split("session screen s1 --as me"), {{"VORN_AGENT", "ea"}}), "me");
  EXPECT_FALSE(agent_of(split("session screen s1")));
  // Each --respond pair stays one string with its => inside, in the order given. Zero columns is
  // accepted and kept, not replaced by a default.
  auto open = session_of<SessionOpen>(split("session open web1 --respond a=>b --respond c=>d --cols 0"));
  EXPECT_EQ(open.respond, (Words{"a=>b", "c=>d"}));
  EXPECT_EQ(open.cols, 0);
  EXPECT_FALSE(open.rows);
  // The positional pattern and the --pattern option fill separate fields, so code using the result
  // has to look at both.
  auto ex = session_of<SessionExpect>(split("session expect s1 --pattern x"));
  EXPECT_FALSE(ex.pattern);
  EXPECT_EQ(ex.pattern_flag, "x");
  // A positional size and its flag may both be given; the parser stores 120 and 100 side by side
  // and does not choose between them.
  auto rs = session_of<SessionResize>(split("session resize s1 120 40 --cols 100"));
  EXPECT_EQ(rs.cols, 120);
  EXPECT_EQ(rs.rows, 40);
  EXPECT_EQ(rs.cols_flag, 100);
  // One dimension may be positional and the other a flag. With neither form for the rows, "session
  // resize s1 120" fails below.
  rs = session_of<SessionResize>(split("session resize s1 120 --rows 40"));
  EXPECT_EQ(rs.rows_flag, 40);
  EXPECT_EQ(session_of<SessionLog>(split("session log s1")).tail, 200u);
  for (const char* line : {"session run s1", "session open web1 --cols 65536", "session expect s1 x --pattern y",
                           "session expect s1", "session resize s1 120", "session resize s1 65536 40",
                           "session log s1 --tail -1", "session close a b", "session", "session send s1 a b"}) {
    EXPECT_EQ(fails(split(line)).code, 64) << line;
  }
  // --pattern is accepted but must stay out of the help, and so must a note that would name it as
  // an exclusion. The error for a real conflict still names it.
  ParseExit help = fails(split("session expect --help"));
  EXPECT_EQ(help.out.find("--pattern"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("Excludes"), std::string::npos) << help.out;
  EXPECT_NE(fails(split("session expect s1 x --pattern y")).err.find("PATTERN excludes --pattern"),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::cli
