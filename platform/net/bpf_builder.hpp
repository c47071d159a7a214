#pragma once
// Builds a classic BPF socket filter (SO_ATTACH_FILTER) with jumps to labels instead of counted
// offsets: a jump names the label of where it goes, and build() works out each offset once every
// label is placed. A classic program only jumps forward, and a conditional jump reaches at most 255
// instructions on; a jump that breaks either rule, or names a label never placed, makes build() refuse
// the program, so a filter is never attached with an offset that lands somewhere else.
//
// Used by the filters that keep a netlink socket's queue to what its reader wants: the route events of
// some tables (route_event_filter.hpp) and the kernel's reports of execs (security/exec_events.hpp).

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::net {

class BpfBuilder {
public:
    using Label = std::size_t;
    // Where no jump goes: the instruction right after the jump.
    static constexpr Label kNext = ~Label(0);

    // A new label, to be placed once.
    Label label();
    // Places `l` at the next instruction added.
    void place(Label l);
    // An instruction that does not jump (BPF_STMT).
    void op(std::uint16_t code, std::uint32_t k = 0);
    // A conditional jump (`code` is the comparison and its source, such as BPF_JEQ | BPF_K): to `yes`
    // where it holds, else to `no`.
    void jump(std::uint16_t code, std::uint32_t k, Label yes, Label no);
    // An unconditional jump (BPF_JA), which reaches as far as a program is long.
    void always(Label to);

    // The program with every jump resolved; nullopt, and `why` says which instruction, where a jump
    // names a label that was never placed (or is no label of this builder), one placed at or before
    // it, or one beyond a conditional jump's reach.
    std::optional<std::vector<sock_filter>> build(std::string& why) const;

private:
    static constexpr std::size_t kUnplaced = ~std::size_t(0);
    struct Jump {
        std::size_t at;
        Label yes, no;
    };
    std::vector<sock_filter> code_;
    std::vector<std::size_t> targets_;  // by label: the instruction it is placed at
    std::vector<Jump> jumps_;
};

// Attaches `program` to socket `fd`, replacing the filter it had in one step; 0, or the errno.
int attachSocketFilter(int fd, const std::vector<sock_filter>& program);

}  // namespace platform::net
