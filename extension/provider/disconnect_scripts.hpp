#pragma once
// Whether a pushed OPTIONS text asks the application to run scripts when the tunnel goes down. The
// server announces client scripts as echo entries "[echo] [<n>:<status>:<payload>]"; an entry with
// status 0 whose payload (up to its first ".") is Base64 of a name beginning "script.mac." or
// "script.all." is a script for this platform. A payload that cannot be read (empty, not Base64, not
// UTF-8) counts as a script too: running the application needlessly is cheaper than skipping a
// script the server meant to run.
//
// The entries are found by a plain scanner equal to the expression
//   \[echo\]\s\[\d+:(\d+):([^\]]+)\]
// matched left to right without overlap (\s and \d in their ASCII sense), in one pass over the text
// and without recursion, so that a long OPTIONS text can neither take quadratic time nor exhaust the
// stack.

#include <string_view>

// True when some status-0 echo entry names a disconnect script (see above). Any thread.
bool hasDisconnectScripts(std::string_view options);
