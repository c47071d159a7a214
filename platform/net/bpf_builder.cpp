/*
 * Assembles a socket filter whose jumps are recorded by label and given real offsets in one pass
 * at the end. A jump is appended with empty offsets and leaves a record of its own position and
 * its targets; build() joins these records with the label positions on a copy of the program.
 * attachSocketFilter() hands a finished program to the kernel.
 */
#include "platform/net/bpf_builder.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace platform::net {

// The label is an index into targets_, marked unplaced until place() fills it.
BpfBuilder::Label BpfBuilder::label()
{
    targets_.push_back(kUnplaced);
    return targets_.size() - 1;
}

void BpfBuilder::place(Label l)
{
    // A label not of this builder stays unknown: build() refuses the jumps to it.
    if (l < targets_.size())
        targets_[l] = code_.size();
}

void BpfBuilder::op(std::uint16_t code, std::uint32_t k)
{
    code_.push_back(BPF_STMT(code, k));
}

void BpfBuilder::jump(std::uint16_t code, std::uint32_t k, Label yes, Label no)
{
    // The position is read before the push, so it is the jump's own index.
    jumps_.push_back({code_.size(), yes, no});
    code_.push_back(BPF_JUMP(BPF_JMP | code, k, 0, 0));
}

void BpfBuilder::always(Label to)
{
    jumps_.push_back({code_.size(), to, to});
    code_.push_back(BPF_STMT(BPF_JMP | BPF_JA, 0));
}

std::optional<std::vector<sock_filter>> BpfBuilder::build(std::string& why) const
{
    // The kernel refuses a longer program; a count past the attach's 16 bits would cut it unseen.
    if (code_.size() > BPF_MAXINSNS) {
        why = std::to_string(code_.size()) + " instructions, more than a socket filter may hold (" + std::to_string(BPF_MAXINSNS) + ")";
        return std::nullopt;
    }
    std::vector<sock_filter> code = code_;
    for (const auto& [at, yes, no] : jumps_) {
        // The instructions skipped from the one after the jump to the label's, or nullopt.
        const auto offset = [&, at = at](Label l) -> std::optional<std::size_t> {
            // kNext is the largest index there is, so it must be tested before the range check
            // below, which would refuse it.
            if (l == kNext)
                return 0;
            if (l >= targets_.size() || targets_[l] == kUnplaced) {
                why = "instruction " + std::to_string(at) + " jumps to a label that was never placed";
                return std::nullopt;
            }
            if (targets_[l] <= at) {
                why = "instruction " + std::to_string(at) + " jumps back to instruction " + std::to_string(targets_[l]);
                return std::nullopt;
            }
            // A jump at 3 to a label at 7 skips 4, 5 and 6: 7 - 3 - 1 = 3.
            return targets_[l] - at - 1;
        };
        sock_filter& f = code[at];
        const auto toYes = offset(yes);
        if (!toYes)
            return std::nullopt;
        // BPF_JA keeps its offset in the 32-bit k. A conditional jump has only the 8-bit jt and
        // jf, hence the limit below: from 10, instruction 266 is within reach (255) and 267 is
        // not.
        if (BPF_OP(f.code) == BPF_JA) {
            f.k = static_cast<std::uint32_t>(*toYes);
            continue;
        }
        const auto toNo = offset(no);
        if (!toNo)
            return std::nullopt;
        if (*toYes > 255 || *toNo > 255) {
            why = "instruction " + std::to_string(at) + " jumps " + std::to_string(std::max(*toYes, *toNo)) +
                  " instructions on, past a conditional jump's reach of 255";
            return std::nullopt;
        }
        f.jt = static_cast<std::uint8_t>(*toYes);
        f.jf = static_cast<std::uint8_t>(*toNo);
    }
    return code;
}

int attachSocketFilter(int fd, const std::vector<sock_filter>& program)
{
    // The length narrows to 16 bits, which a program from build() fits. The kernel copies the
    // instructions, so `program` need not outlive the call.
    const sock_fprog attached{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &attached, sizeof attached) == 0 ? 0 : errno;
}

}  // namespace platform::net
