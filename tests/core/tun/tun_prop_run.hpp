#pragma once
// Runs one step of the tun-properties engine on the options of a pushed text, with a fresh recording
// builder and log capture, and collects what came out: the builder calls, the log lines and the text of
// a standard exception that ended the run.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/corvane/foundation/option_list.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_tun_builder.hpp"

namespace corvane::test {

struct TunPropOutcome {
    std::vector<std::string> calls;
    std::vector<std::string> log;  // each line without its line feed
    std::string error;             // what() of the exception that ended the step; empty when none
    std::string capture;           // the capture's text afterwards
    std::vector<std::string> left_out;  // "setting: reason" of what the step left out
};

// `step` gets the builder and the option list; `prepare` may set refusals and throwers first.
inline TunPropOutcome run_tun_prop(std::string_view push,
                                   const std::function<void(RecordingTunBuilder&, OptionList&)>& step,
                                   const std::function<void(RecordingTunBuilder&)>& prepare = {})
{
    TunPropOutcome out;
    RecordingTunBuilder builder;
    if (prepare)
        prepare(builder);
    OptionList options = OptionList::parse_pushed_text(push, nullptr);
    {
        LogCapture capture;
        try {
            step(builder, options);
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        for (const std::string& line : capture.lines)
            out.log.push_back(line.substr(0, line.size() - 1));
    }
    out.calls = builder.calls;
    out.left_out = builder.left_out;
    out.capture = builder.to_string();
    return out;
}

}  // namespace corvane::test
