#pragma once
// Records of the home that this process could not write (an operation's final result,
// a transcript, the persistent-session list): one text each while it stands, for
// `daemon status`, and a hook that the daemon's log is told through when one starts
// and when it is written again. Process-wide, as the event log is.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

/// Notes that the record `key` (its path, say) is not written, with `text` saying what
/// is lost and what is done about it; `held`: the process holds what the file lacks, and
/// loses it when it ends. The hook hears `text` when the key is new; a second report of
/// the same key only replaces the text.
void report_record_loss(const std::string& key, std::string text, bool held = true);

/// The record `key` is written again (or given up for good): the hook hears `note` when
/// the key had been reported; nothing happens otherwise.
void clear_record_loss(std::string_view key, std::string_view note);

/// Whether `key` is reported now.
bool record_loss_reported(std::string_view key);

/// The texts of the records not written now, oldest report first; with `held_only`, only
/// those whose content the process holds.
std::vector<std::string> record_losses(bool held_only = false);

/// Where reports and their ends are told (the daemon's log); replaces an earlier hook.
void on_record_loss(std::function<void(const std::string&)> hook);

}  // namespace vorn
