#include "engine/session/tmux_texts.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness/process_run.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vorn {

void PrintTo(const PaneHistory& h, std::ostream* os) {
  *os << "{text " << ::testing::PrintToString(h.text) << ", input_at " << h.input_at
      << ", input_run " << h.input_run.value_or("-") << ", pending_run "
      << h.pending_run.value_or("-") << "}";
}

namespace {

using Kind = ControlLine::Kind;

TEST(TmuxTexts, ControlLines) {
  const struct {
    std::string line;
    ControlLine want;
  } cases[] = {
      {"%output %1 hello\\015\\012", {Kind::kOutput, "hello\r\n"}},
      {"%output %1 hello\\015\\012\r", {Kind::kOutput, "hello\r\n"}},
      {"%output %1", {Kind::kOutput, ""}},
      {"%output %12 a\\\\b\\033[0m", {Kind::kOutput, "a\\b\x1b[0m"}},
      {"%output %1 \\134n", {Kind::kOutput, "\\n"}},
      {"%output %1 \xc3\xa9\xff", {Kind::kOutput, "\xc3\xa9\xff"}},  // bytes >= 0x80 come raw
      {"%output %1 \\8 end\\", {Kind::kOutput, "\\8 end\\"}},
      {"%output %1 \\777", {Kind::kOutput, "\xff"}},
      {"%exit", {Kind::kExit, ""}},
      {"%exit\r", {Kind::kExit, ""}},
      {"%exit server exited", {Kind::kExit, ""}},
      {"%exited", {}},
      {"%begin 1 2 0", {}},
      {"plain text", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tmux_control_line(c.line), c.want) << c.line;
}

TEST(TmuxTexts, SplitControlLinesAsBytes) {
  // A chunk boundary inside an escape, inside a multi-byte character and right at LF.
  const std::string stream = "%output %1 a\\015\xc3\xa9\n%exit\n%output %1 b\n";
  const std::vector<std::string> want = {"%output %1 a\\015\xc3\xa9", "%exit", "%output %1 b"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string carry;
    auto lines = split_control_lines(carry, stream.substr(0, cut));
    for (auto& l : split_control_lines(carry, stream.substr(cut))) lines.push_back(std::move(l));
    EXPECT_EQ(lines, want) << cut;
    EXPECT_EQ(carry, "");
  }
}

TEST(TmuxTexts, Names) {
  const struct {
    const char* label;
    const char* name;
  } cases[] = {{"build-1", "vorn-build-1"},
               {"db prod.1", "vorn-db_prod_1"},
               {"a_b", "vorn-a_b"},
               {"\u00e9t\u00e9", "vorn-_t_"},
               {"sAbc12", "vorn-sAbc12"}};
  for (const auto& c : cases) {
    EXPECT_EQ(tmux_session_name(c.label), c.name);
    EXPECT_TRUE(is_valid_tmux_name(c.name));
  }
  for (const char* bad :
       {"", "vorn-", "vorn-a b", "vorn-$(rm -rf ~)", "other-x", "vorn-a;b", "vorn-a:b"}) {
    EXPECT_FALSE(is_valid_tmux_name(bad)) << bad;
  }
  EXPECT_EQ(tmux_target("vorn-x"), "=vorn-x:");
}

TEST(TmuxTexts, Commands) {
  EXPECT_EQ(tmux_new_session_command("vorn-a", 120, 40, std::nullopt),
            "tmux new-session -d -s vorn-a -x 120 -y 40");
  EXPECT_EQ(tmux_new_session_command("vorn-a", 80, 24, std::string("bash -l")),
            "tmux new-session -d -s vorn-a -x 80 -y 24 'bash -l'");
  EXPECT_EQ(
      tmux_pane_probe_command("vorn-a"),
      "tmux display -p -t =vorn-a: 'VORN #{cursor_x} #{cursor_y} #{alternate_on} #{pane_dead}' && "
      "tmux capture-pane -p -e -t =vorn-a:");
  EXPECT_EQ(tmux_kill_session_command("vorn-a"),
            "tmux list-clients -t =vorn-a -F '#{client_control_mode} #{client_pid} #{client_name}' "
            "2>/dev/null "
            "| while read -r c p n; do [ \"$c\" = 1 ] && { tmux detach-client -t \"$n\"; kill -HUP "
            "\"$p\"; } "
            "2>/dev/null; done; true; tmux kill-session -t =vorn-a");
  EXPECT_EQ(tmux_send_keys_hex("=vorn-a:", "\x03\r"), "send-keys -t =vorn-a: -H 03 0d\n");
  EXPECT_EQ(tmux_send_keys_hex("t", ""), "");
  const std::string sent = tmux_send_keys_hex("t", std::string(450, '\xff'));
  std::vector<std::size_t> per_line;
  for (std::size_t start = 0; start < sent.size();) {
    const std::size_t end = sent.find('\n', start);
    per_line.push_back((end - start - std::string("send-keys -t t -H").size()) / 3);
    start = end + 1;
  }
  EXPECT_EQ(per_line, (std::vector<std::size_t>{200, 200, 50}));
}

TEST(TmuxTexts, PaneReplay) {
  const struct {
    const char* output;
    std::optional<std::string> want;
  } cases[] = {
      {"VORN 4 2 0 0\n$\n\n", "\x1b[H\x1b[2J$\x1b[0m\x1b[3;5H"},
      {"VORN 0 0 0 0\none\ntwo\n", "\x1b[H\x1b[2Jone\r\ntwo\x1b[0m\x1b[1;1H"},
      {"VORN 1 1 1 0\nx", "\x1b[?1049h\x1b[H\x1b[2Jx\x1b[0m\x1b[2;2H"},
      {"VORN +3 0\n", "\x1b[H\x1b[2J\x1b[0m\x1b[1;4H"},
      {"VORN 0 0 0 0", "\x1b[H\x1b[2J\x1b[0m\x1b[1;1H"},
      {"vorn 1 1 0 0\n", std::nullopt},
      {"VORN 5\n", std::nullopt},
      {"VORN x 3\n", std::nullopt},
      {"VORN 70000 3\n", std::nullopt},
      {"VORN\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pane_replay_text(c.output), c.want) << c.output;
}

TEST(TmuxTexts, InputMarks) {
  EXPECT_EQ(tmux_input_mark("vorn-a", std::nullopt),
            "set-option -t =vorn-a: -F @vorn-input '#{history_size} #{cursor_y} #{cursor_x} -'\n");
  EXPECT_EQ(tmux_input_mark("vorn-a", std::string("k3m9pq2x")),
            "set-option -t =vorn-a: -F @vorn-input '#{history_size} #{cursor_y} #{cursor_x} "
            "k3m9pq2x'\n"
            "set-option -t =vorn-a: -F @vorn-run '#{history_size} #{cursor_y} k3m9pq2x'\n");
  EXPECT_EQ(tmux_forget_run("vorn-a"), "set-option -t =vorn-a: -u @vorn-run\n");
}

// The header's words: history size, cursor row, history limit, alternate screen; the
// input's history size, row, column and run; the run's history size, row and id.
TEST(TmuxTexts, PaneHistoryRead) {
  const std::string head = "VORN_HISTORY_n0nce123 ";
  const std::string split = "VORN_INPUT_n0nce123\n";
  const struct {
    std::string output;
    std::optional<PaneHistory> want;
  } cases[] = {
      // No input noted (a session no daemon typed into), or the alternate screen shown.
      {head + "10 5 2000 0\n", std::nullopt},
      {head + "10 5 2000 1 8 4 2 -\n", std::nullopt},
      {"VORN_HISTORY_other 10 5 2000 0 8 4 2 -\n" + split + "$ x\n", std::nullopt},
      // A send: the input begins at its column in its row.
      {head + "10 5 2000 0 8 4 2 -\n" + split + "$ echo hi\nhi\n$ \n",
       PaneHistory{"$ echo hi\nhi\n$ ", 2, std::nullopt, std::nullopt}},
      {head + "10 5 2000 0 8 4 3 -\n" + split + "\xc3\xa9$ ls\n\n",
       PaneHistory{"\xc3\xa9$ ls\n", 4, std::nullopt, std::nullopt}},
      // A run, noted before the send that answers it; its rows come first.
      {head + "20 5 2000 0 18 4 0 - 15 2 k3m9pq2x\n$ run\n__VORN_B_k3m9pq2x\n" + split + "yes\n" +
           "VORN_INPUT_other\n" + "$ \n",
       PaneHistory{"$ run\n__VORN_B_k3m9pq2x\nyes\nVORN_INPUT_other\n$ ", 24, std::nullopt,
                   "k3m9pq2x"}},
      {head + "20 5 2000 0 18 4 2 k3m9pq2x 18 4 k3m9pq2x\n" + split + "$ run\n",
       PaneHistory{"$ run", 2, "k3m9pq2x", "k3m9pq2x"}},
      {head + "20 5 2000 0 18 4 2 K3M9PQ2X 18 4 short\n" + split + "$ run\n",
       PaneHistory{"$ run", 2, std::nullopt, std::nullopt}},
      // A full history: rows may have gone, so all of it counts, from its start.
      {head + "2000 5 2000 0 1990 4 2 -\n" + split + "old\n$ new\n",
       PaneHistory{"old\n$ new", 0, std::nullopt, std::nullopt}},
      // A noted row below the cursor's (the pane was cleared): from the cursor's row on.
      {head + "10 5 2000 0 10 9 2 -\n" + split + "$ \n",
       PaneHistory{"$ ", 0, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_pane_history(c.output, "n0nce123"), c.want) << c.output;
}

// A tmux server of its own for one pane "vorn-t" of 40 x 6 running sh at the prompt "$ ".
struct OwnTmux {
  test::TempDir dir;
  explicit OwnTmux(int history_limit = 2000) {
    tmux({"new-session", "-d", "-s", "other"});
    tmux({"set-option", "-g", "history-limit", std::to_string(history_limit)});
    tmux({"new-session", "-d", "-s", "vorn-t", "-x", "40", "-y", "6", "env PS1='$ ' sh"});
  }
  ~OwnTmux() { tmux({"kill-server"}); }
  test::ProgramRun tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"env", "TMUX_TMPDIR=" + dir.str(), "tmux", "-f", "/dev/null"});
    return test::run_program(args);
  }
  // The control-mode lines, as tmux commands of their own.
  void note(const std::string& lines) const {
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      (void)test::run_program({"env", "TMUX_TMPDIR=" + dir.str(), "sh", "-c", "tmux " + line});
    }
  }
  void type(const std::string& line) const {
    tmux({"send-keys", "-t", "=vorn-t:", "-l", line});
    tmux({"send-keys", "-t", "=vorn-t:", "Enter"});
  }
  bool shows(const std::string& text) const {
    return test::eventually([&] {
      return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "=vorn-t:"}).out.find(text) !=
             std::string::npos;
    });
  }
  std::optional<PaneHistory> history() const {
    return read_pane_history(test::run_program({"env", "TMUX_TMPDIR=" + dir.str(), "sh", "-c",
                                                tmux_history_command("vorn-t", "n0nce123")})
                                 .out,
                             "n0nce123");
  }
};

// The script that reads a pane's rows back, against tmux itself: from the noted column of
// the row where the last input was typed, from the row of a run noted before it, all of
// a history that rows have left, and nothing of a pane on its alternate screen.
TEST(TmuxTexts, PaneHistoryOfARealPane) {
  {
    OwnTmux t;
    ASSERT_TRUE(t.shows("$ "));
    t.type("seq 1 3");
    ASSERT_TRUE(t.shows("3\n$ "));
    t.note(tmux_input_mark("vorn-t", std::nullopt));
    t.type("echo hi");
    ASSERT_TRUE(t.shows("hi\n$ "));
    EXPECT_EQ(t.history(), (PaneHistory{"$ echo hi\nhi\n$ ", 2, std::nullopt, std::nullopt}));
  }
  {
    OwnTmux t;
    ASSERT_TRUE(t.shows("$ "));
    t.note(tmux_input_mark("vorn-t", std::string("k3m9pq2x")));
    t.type("echo one; read a; echo got-$a");
    ASSERT_TRUE(t.shows("one\n"));
    t.note(tmux_input_mark("vorn-t", std::nullopt));
    t.type("two");
    ASSERT_TRUE(t.shows("got-two\n$ "));
    const std::string run_rows = "$ echo one; read a; echo got-$a\none\n";
    EXPECT_EQ(t.history(), (PaneHistory{run_rows + "two\ngot-two\n$ ", run_rows.size(),
                                        std::nullopt, "k3m9pq2x"}));
  }
  {
    OwnTmux t(4);
    ASSERT_TRUE(t.shows("$ "));
    t.note(tmux_input_mark("vorn-t", std::nullopt));
    t.type("seq 1 30");
    ASSERT_TRUE(t.shows("30\n$ "));
    const auto h = t.history();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->input_at, 0u);
    EXPECT_TRUE(h->text.ends_with("\n29\n30\n$ ")) << h->text;
  }
  {
    OwnTmux t;
    ASSERT_TRUE(t.shows("$ "));
    t.note(tmux_input_mark("vorn-t", std::nullopt));
    t.type("printf '\\033[?1049h'; cat");
    ASSERT_TRUE(test::eventually([&] {
      return t.tmux({"display", "-p", "-t", "=vorn-t:", "#{alternate_on}"}).out == "1\n";
    }));
    EXPECT_EQ(t.history(), std::nullopt);
  }
}

TEST(TmuxTexts, LoginShellOverride) {
  const struct {
    const char* shell;
    bool bash;
    std::optional<std::string> want;
  } cases[] = {{"/usr/bin/fish", true, "bash -l"}, {"/usr/local/bin/nu", false, "sh -l"},
               {"tcsh", true, "bash -l"},          {"/bin/zsh", true, std::nullopt},
               {"/bin/bash", false, std::nullopt}, {"/bin/ksh", true, std::nullopt},
               {"/bin/FISH", true, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(login_shell_override(ShellProbe{c.shell, true, c.bash}), c.want) << c.shell;
  }
}

}  // namespace
}  // namespace vorn
