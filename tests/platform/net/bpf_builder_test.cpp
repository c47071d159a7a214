// The socket filters' builder: a jump to a label lands where the label was placed, and a jump that
// could not (a label never placed or not the builder's, one behind the jump, one past a conditional
// jump's reach) refuses the program rather than build it.
#include "platform/net/bpf_builder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace platform::net {
namespace {

// An instruction as compared here.
struct Insn {
    std::uint16_t code;
    std::uint8_t jt, jf;
    std::uint32_t k;
    bool operator==(const Insn&) const = default;
};

constexpr std::uint16_t kJeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr std::uint16_t kRet = BPF_RET | BPF_K;
constexpr std::uint16_t kLoad = BPF_LD | BPF_IMM;

// A conditional jump whose `yes` lands `ahead` instructions on (a run of loads between), the rest of
// the program a return.
void jumpAhead(BpfBuilder& b, std::size_t ahead)
{
    const auto to = b.label();
    b.jump(BPF_JEQ | BPF_K, 1, to, BpfBuilder::kNext);
    for (std::size_t i = 0; i < ahead; ++i)
        b.op(kLoad, 0);
    b.place(to);
    b.op(kRet, 0);
}

TEST(BpfBuilder, JumpsLandOnTheirLabelsOrTheProgramIsRefused)
{
    const struct {
        const char* name;
        std::function<void(BpfBuilder&)> write;
        std::vector<Insn> starts;  // the program's first instructions, where it is built
        const char* why = "";      // the refusal, where it is refused
    } cases[] = {
        {"forward jumps resolved", [](BpfBuilder& b) {
             const auto keep = b.label(), drop = b.label();
             b.jump(BPF_JEQ | BPF_K, 7, BpfBuilder::kNext, drop);
             b.jump(BPF_JEQ | BPF_K, 8, keep, drop);
             b.always(keep);
             b.place(drop);
             b.op(kRet, 0);
             b.place(keep);
             b.op(kRet, 0xffff);
         },
         {{kJeq, 0, 2, 7}, {kJeq, 2, 1, 8}, {BPF_JMP | BPF_JA, 0, 0, 1}, {kRet, 0, 0, 0}, {kRet, 0, 0, 0xffff}}},
        {"a conditional jump at its reach", [](BpfBuilder& b) { jumpAhead(b, 255); }, {{kJeq, 255, 0, 1}}},
        {"a conditional jump past its reach", [](BpfBuilder& b) { jumpAhead(b, 256); }, {},
         "instruction 0 jumps 256 instructions on, past a conditional jump's reach of 255"},
        {"an unconditional jump further", [](BpfBuilder& b) {
             const auto end = b.label();
             b.always(end);
             for (int i = 0; i < 300; ++i)
                 b.op(kLoad, 0);
             b.place(end);
             b.op(kRet, 0);
         },
         {{BPF_JMP | BPF_JA, 0, 0, 300}}},
        {"a label never placed", [](BpfBuilder& b) {
             b.jump(BPF_JEQ | BPF_K, 1, b.label(), BpfBuilder::kNext);
             b.op(kRet, 0);
         },
         {}, "instruction 0 jumps to a label that was never placed"},
        {"a label of another builder", [](BpfBuilder& b) {
             BpfBuilder other;
             other.label();
             const auto theirs = other.label();
             b.op(kRet, 0);
             b.place(theirs);
             b.always(theirs);
             b.op(kRet, 0);
         },
         {}, "instruction 1 jumps to a label that was never placed"},
        {"a jump back", [](BpfBuilder& b) {
             const auto start = b.label();
             b.place(start);
             b.op(kLoad, 0);
             b.jump(BPF_JEQ | BPF_K, 1, BpfBuilder::kNext, start);
             b.op(kRet, 0);
         },
         {}, "instruction 1 jumps back to instruction 0"},
        {"more instructions than a filter holds", [](BpfBuilder& b) {
             for (int i = 0; i <= BPF_MAXINSNS; ++i)
                 b.op(kRet, 0);
         },
         {}, "4097 instructions, more than a socket filter may hold (4096)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BpfBuilder b;
        c.write(b);
        std::string why;
        const auto built = b.build(why);
        if (*c.why) {
            EXPECT_FALSE(built);
            EXPECT_EQ(why, c.why);
            continue;
        }
        ASSERT_TRUE(built) << why;
        ASSERT_GE(built->size(), c.starts.size());
        std::vector<Insn> starts;
        for (std::size_t i = 0; i < c.starts.size(); ++i)
            starts.push_back({(*built)[i].code, (*built)[i].jt, (*built)[i].jf, (*built)[i].k});
        EXPECT_EQ(starts, c.starts);
    }
}

}  // namespace
}  // namespace platform::net
