#pragma once
// The fixed regular expressions the engine shares to recognise prompts, markers and
// error-looking output. Each is compiled once, on first use by any thread, and shared
// by all threads afterwards; users only search with them.

#include "core/regex.hpp"

namespace vorn {

/// A prompt word (password, passphrase, passcode, pin, otp, 密码, 口令), at most 60 more
/// characters on the line, an ASCII or full-width colon and only white space after.
const Regex& password_prompt_regex();
/// [y/n], (yes/no), continue?, are you sure ...? and the like at the end.
const Regex& confirm_prompt_regex();
/// A lone colon, (END) at the end, --More--, or a "lines 1-20" status at the start.
const Regex& pager_prompt_regex();
/// Python, IPython, SQL clients, Redis, MongoDB, PostgreSQL-style, irb and a bare ">".
const Regex& repl_prompt_regex();
/// user@host, bracketed, path, zsh %, PowerShell and themed (❯ › » λ ➜) shell prompts.
const Regex& shell_prompt_regex();
/// "[sudo] password for user:" and the doas prompt.
const Regex& sudo_prompt_regex();
/// "Password:" alone.
const Regex& bare_password_prompt_regex();
/// A session command's end-marker line: group 1 the 8-character marker id, group 2 the
/// exit status; the line break is part of the match.
const Regex& session_end_marker_regex();
/// Whole begin and end marker lines with their trailing blanks and line break (multi-line).
const Regex& marker_lines_regex();
/// A shell's own error prefix at the start, or a typical error phrase anywhere.
const Regex& error_output_regex();
/// Keyboard-interactive prompts that ask for the password (several languages).
const Regex& password_words_regex();
/// Keyboard-interactive prompts that ask for a second factor.
const Regex& otp_words_regex();

namespace detail {
/// Compiles a pattern of the program itself; one that does not compile is a defect of
/// the program and aborts.
Regex compile_fixed_regex(const char* pattern);
}  // namespace detail

}  // namespace vorn
