#include "engine/session/tmux_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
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
