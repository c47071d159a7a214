// The kernel's reports of execs as the witnesses read them: each event of a datagram found, whatever
// lies around it, and nothing read past a length that does not fit.

#include "platform/security/exec_events.hpp"

#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstring>
#include <vector>

namespace platform::security {
namespace {

// One netlink message of the connector carrying `event` (its first `eventBytes` bytes), with the
// connector's length field saying `said` (by default, what it carries).
std::vector<std::uint8_t> message(const proc_event& event, std::size_t eventBytes = sizeof(proc_event), int said = -1,
                                  std::uint32_t idx = CN_IDX_PROC)
{
    // The total is the netlink header, the connector header and the event bytes, with no padding
    // after them. eventBytes must not exceed sizeof(proc_event), or the last memcpy would read
    // past the event.
    std::vector<std::uint8_t> bytes(NLMSG_LENGTH(sizeof(cn_msg) + eventBytes));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
    header.nlmsg_type = NLMSG_DONE;
    cn_msg connector{};
    connector.id = {idx, CN_VAL_PROC};
    connector.seq = 7;
    connector.ack = 1;
    // Only this length can disagree with the bytes carried; nlmsg_len stays true to the buffer. A
    // said of 0 is still taken literally, since only a negative value selects eventBytes, and the
    // field holds 16 bits.
    connector.len = static_cast<std::uint16_t>(said < 0 ? eventBytes : static_cast<std::size_t>(said));
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &connector, sizeof connector);
    std::memcpy(bytes.data() + NLMSG_HDRLEN + sizeof connector, &event, eventBytes);
    return bytes;
}

// Pid and tgid get the same value, as when a process's main thread execs, so a case built on this
// cannot tell which of the two the reader took.
proc_event exec(pid_t tgid)
{
    proc_event event{};
    event.what = proc_event::PROC_EVENT_EXEC;
    event.event_data.exec.process_pid = tgid;
    event.event_data.exec.process_tgid = tgid;
    return event;
}

proc_event answer(std::uint32_t error)
{
    proc_event event{};
    event.what = proc_event::PROC_EVENT_NONE;
    event.event_data.ack.err = error;
    return event;
}

proc_event fork()
{
    proc_event event{};
    event.what = proc_event::PROC_EVENT_FORK;
    return event;
}

// Parts are laid end to end without padding, so each but the last must already be a multiple of
// netlink's 4-byte alignment for the next header to be found.
std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(ExecEvents, EachEventOfADatagramIsFoundAndNothingPastItsLength)
{
    // Cutting here keeps process_pid but drops process_tgid, while both length fields still agree
    // with the shortened message.
    const std::size_t upToTgid = offsetof(proc_event, event_data.exec.process_tgid);
    const struct {
        const char* name;
        std::vector<std::uint8_t> datagram;
        std::vector<pid_t> execs;
        std::vector<std::uint32_t> answers;
    } cases[] = {
        {"an exec", message(exec(4242)), {4242}, {}},
        {"the answer to a subscription", message(answer(1)), {}, {1}},
        {"a fork, then an exec", joined({message(fork()), message(exec(17))}), {17}, {}},
        {"another connector's message, then an exec", joined({message(exec(5), sizeof(proc_event), -1, CN_IDX_PROC + 1), message(exec(6))}), {6}, {}},
        {"an exec cut before its process", message(exec(9), upToTgid), {}, {}},
        {"a connector length past the message", message(exec(9), sizeof(proc_event), sizeof(proc_event) + 1), {}, {}},
        {"an exec of no process", message(exec(0)), {}, {}},
        {"a netlink header cut short", {0x30, 0, 0}, {}, {}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pid_t> execs;
        std::vector<std::uint32_t> answers;
        // The callback sorts events into two lists; a fork goes into neither, so its case checks
        // only that the exec behind it is still reached.
        detail::forEachProcessEvent(c.datagram.data(), c.datagram.size(), [&](const detail::ProcessEvent& event) {
            if (event.what == proc_event::PROC_EVENT_EXEC)
                execs.push_back(event.execTgid);
            if (event.what == proc_event::PROC_EVENT_NONE) {
                answers.push_back(event.error);
                // These match the seq and ack that message() writes into each connector header, so
                // the two places must change together.
                EXPECT_EQ(event.seq, 7u);
                EXPECT_EQ(event.ack, 1u);
            }
        });
        // Whole lists are compared, so an extra, repeated or reordered event fails, and an empty
        // list demands that no such event was reported.
        EXPECT_EQ(execs, c.execs);
        EXPECT_EQ(answers, c.answers);
    }
}

}  // namespace
}  // namespace platform::security
