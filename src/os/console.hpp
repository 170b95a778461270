#pragma once
// The process's console streams: whether they are terminals, the locale's
// character set, and whole writes that survive interrupted system calls.

#include <string>
#include <string_view>

namespace vorn::os {

enum class StdStream { kIn = 0, kOut = 1, kErr = 2 };

/// True when the stream is a terminal (isatty); a closed stream is not one.
bool stream_is_terminal(StdStream s);

/// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG) as
/// nl_langinfo(CODESET) names it, for example "UTF-8", "GBK" or, under LANG=C,
/// "ANSI_X3.4-1968". Does not change the process's own locale.
std::string locale_codeset();

/// Writes all bytes to the stream, retrying after EINTR and short writes.
/// 0, or the errno of the write that failed (a closed pipe, a full disk); the rest
/// is dropped.
int write_all(StdStream s, std::string_view bytes);

}  // namespace vorn::os
