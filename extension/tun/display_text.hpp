#pragma once
// Text from outside as the provider lets it go: into the log, and to host control (a connection event's
// text, the session's last error, the error the provider cancels the tunnel with), from where it reaches
// an operator's terminal. Every one of those paths shows it through this one function, the platform
// log's (platform/log/display_text.hpp): control and format characters escaped, a text cut to a bound.

#include "platform/log/display_text.hpp"

using platform::log::displayText;
using platform::log::isEscapedCodePoint;
using platform::log::kDisplayTextLimit;
using platform::log::LineFeeds;
